#!/usr/bin/env python3
"""Checks every source's includes against the table in layering.md.

  layering_check.py SOURCE_DIR     exit 1 and list each include its folder may
                                   not make, each folder of sources the table
                                   does not name, and each platform library
                                   whose CMake target links other platform
                                   libraries than its row allows
  layering_check.py --accessors SOURCE_DIR
                                   exit 1 and list each process-wide accessor
                                   (layering.md's second table) named where
                                   it may not be
  layering_check.py --self-test    runs both checks on small trees of their
                                   own, with and without violations
"""
import os
import re
import shutil
import sys
import tempfile

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
ROW = re.compile(r"^\|\s*`([^`]+)/`\s*\|(.*)\|\s*$")
FOLDER = re.compile(r"`([^`]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def read_table(path):
    """{folder: set of folders it may include, or None for any}.

    A folder is a path below the source root without its closing slash:
    "downloads", or "platform/net" for a library inside a folder.
    """
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line.strip())
            if not m:
                continue
            allowed = m.group(2).strip()
            table[m.group(1)] = None if allowed == "any" else set(FOLDER.findall(allowed))
    if not table:
        raise SystemExit(f"{path}: no layering table found")
    return table


def owner(table, path):
    """The folder of the table that path (a source's or an include's, with
    "/" between its parts) lies in: the longest one it begins with."""
    best = None
    for folder in table:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def covers(allowed, folder):
    """Whether a row's entry allows folder: the entry itself or a folder in it."""
    return any(folder == a or folder.startswith(a + "/") for a in allowed)


def source_files(root):
    """Sources relative to root ("/" between parts), build trees and hidden
    folders aside."""
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or not os.path.isdir(path):
            continue
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            continue  # a build directory inside the source tree
        for dirpath, dirnames, filenames in os.walk(path):
            dirnames.sort()
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


PLATFORM_LIBRARY = re.compile(r"^\s*ferrox_platform_library\(\s*(\w+)((?:\s+\w+)*)\s*(?:SYSTEM\b[^)]*)?\)", re.M)


def platform_edges(root):
    """{"platform/NAME": set of platform folders it links} as
    platform/CMakeLists.txt declares them (ferrox_platform_library(NAME USES
    ...)), or None when there is no such file."""
    path = os.path.join(root, "platform", "CMakeLists.txt")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    edges = {}
    for m in PLATFORM_LIBRARY.finditer(text):
        words = m.group(2).split()
        uses = words[1:] if words[:1] == ["USES"] else []
        edges[f"platform/{m.group(1)}"] = {f"platform/{u}" for u in uses}
    return edges


def edge_problems(root, table):
    """Each platform library's CMake target links exactly the platform
    libraries its row allows."""
    edges = platform_edges(root)
    if edges is None:
        return []
    problems = []
    rows = {folder for folder in table if folder.startswith("platform/")}
    for folder in sorted(rows | set(edges)):
        if folder not in edges:
            problems.append(f"platform/CMakeLists.txt: no library for {folder}/, which layering.md lists")
        elif folder not in rows:
            problems.append(f"platform/CMakeLists.txt: {folder}/ is a library that layering.md does not list")
        else:
            allowed = {a for a in (table[folder] or set()) if a.startswith("platform/")}
            if edges[folder] != allowed:
                links = " ".join(sorted(edges[folder])) or "nothing"
                rule = " ".join(sorted(allowed)) or "nothing"
                problems.append(f"platform/CMakeLists.txt: {folder}/ links {links}, but layering.md allows {rule}")
    return problems


def violations(root):
    table = read_table(os.path.join(root, "layering.md"))
    tops = {folder.split("/", 1)[0] for folder in table}
    problems = []
    unlisted = []
    for relative in source_files(root):
        folder = owner(table, relative)
        if folder is None:
            where = os.path.dirname(relative)
            if where not in unlisted:
                unlisted.append(where)
                problems.append(f"{where}/: a folder of sources that layering.md does not list")
            continue
        allowed = table[folder]
        if allowed is None:
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(1) or m.group(2)
                if "/" not in included:
                    continue
                # Angle includes name libraries, except where they name one
                # of our folders.
                if m.group(2) and included.split("/", 1)[0] not in tops:
                    continue
                target = owner(table, included)
                if target is None:
                    problems.append(f"{relative}:{number}: includes {included}, which is in no folder layering.md lists")
                    continue
                if target == folder or covers(allowed, target):
                    continue
                problems.append(f"{relative}:{number}: includes {included}, but {folder}/ may not use {target}/")
    return problems + edge_problems(root, table)


# ---- process-wide accessors -------------------------------------------------

ACCESSOR_HEADER = re.compile(r"^\|\s*process-wide accessor\s*\|")
ACCESSOR_ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|(.*)\|\s*$")
PLACE = re.compile(r"`([^`]+)`")
# The folders that may name every accessor: the programs and what builds
# the service.
ACCESSOR_FREE = ("host", "host_app", "pivane", "tests", "bench", "fuzz")
# Namespaces an entry is written with and a call may leave out.
DROPPED_PREFIXES = ("platform::", "std::chrono::", "std::")


class Accessor:
    """One entry: a function (any call, or a call with exactly the written
    number of arguments) or a class (its construction without arguments)."""

    def __init__(self, text, places):
        self.text = text
        name, _, rest = text.partition("(")
        for prefix in DROPPED_PREFIXES:
            if name.startswith(prefix):
                name = name[len(prefix):]
                break
        arguments = rest.rsplit(")", 1)[0].strip()
        self.name = name
        self.arity = len(arguments.split(",")) if arguments else None
        self.constructor = "::" not in name and name[:1].isupper()
        self.places = places  # files (a definer names any entry) or folders (this entry, there)
        qualified = r"\s*::\s*".join(re.escape(part) for part in name.split("::"))
        self.call = re.compile(r"(?<![\w])" + qualified + r"\s*\(")
        if self.constructor:
            self.empty = re.compile(r"(?<![\w~])" + qualified + r"\s*(?:\(\s*\)|\{\s*\})")
            self.made = re.compile(r"<\s*(?:platform::)?" + qualified + r"\s*>\s*(?:\(\s*\)|\{\s*\})")
            self.declared = re.compile(r"(?<![\w:])(?:platform::)?" + qualified +
                                       r"\s+(\w+)\s*(?:;|\{\s*\}|=\s*\{\s*\})")


def read_accessors(path):
    accessors = []
    with open(path, encoding="utf-8") as f:
        inside = False
        for line in f:
            line = line.strip()
            if ACCESSOR_HEADER.match(line):
                inside = True
                continue
            if not inside:
                continue
            if not line.startswith("|"):
                break
            m = ACCESSOR_ROW.match(line)
            if m:
                places = [p.rstrip("/") for p in PLACE.findall(m.group(2))]
                accessors.append(Accessor(m.group(1), places))
    if not accessors:
        raise SystemExit(f"{path}: no table of process-wide accessors found")
    return accessors


def code_only(text):
    """text with comments, string and character literals blanked (their
    newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if c == "R" and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")) else None
        if raw:
            end = text.find(")" + raw.group(1) + '"', i)
            j = n if end < 0 else end + len(raw.group(1)) + 2
            out.append('""' + "".join(ch if ch == "\n" else " " for ch in text[i + 2:j]))
            i = j
            continue
        if c in "\"'":
            # A digit separator (1'000) is no literal.
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def argument_count(code, start):
    """The number of arguments of the call whose "(" is at start (0 for
    none); None when its ")" is not found."""
    depth = 0
    count = 0
    seen = False
    for i in range(start, len(code)):
        c = code[i]
        if c in "([{":
            depth += 1
            if depth == 1:
                continue
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return count + 1 if seen else 0
        elif c == "," and depth == 1:
            count += 1
            continue
        if depth >= 1 and not c.isspace():
            seen = True
    return None


def line_of(code, index):
    return code.count("\n", 0, index) + 1


def accessor_uses(code, accessor, initialised):
    """(index, what) of each use of accessor in code."""
    uses = []
    if accessor.constructor:
        for m in accessor.empty.finditer(code):
            uses.append((m.start(), accessor.text))
        for m in accessor.made.finditer(code):
            uses.append((m.start(), accessor.text))
        for m in accessor.declared.finditer(code):
            if m.group(1) not in initialised:
                uses.append((m.start(), f"{accessor.text} (`{m.group(1)}` is made without arguments)"))
        return uses
    for m in accessor.call.finditer(code):
        if accessor.arity is not None and argument_count(code, m.end() - 1) != accessor.arity:
            continue
        uses.append((m.start(), accessor.text))
    return uses


def accessor_violations(root):
    accessors = read_accessors(os.path.join(root, "layering.md"))
    definers = {place for a in accessors for place in a.places if "." in os.path.basename(place)}
    codes = {}

    def code(relative):
        if relative not in codes:
            with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
                codes[relative] = code_only(f.read())
        return codes[relative]

    sources = list(source_files(root))
    problems = []
    for relative in sources:
        top = relative.split("/", 1)[0]
        if top in ACCESSOR_FREE or relative in definers:
            continue
        text = code(relative)
        # Members made with arguments in a constructor of the same name's
        # files (a header and its source).
        stem = os.path.splitext(relative)[0]
        siblings = [s for s in sources if os.path.splitext(s)[0] == stem]
        initialised = set()
        for sibling in siblings:
            initialised.update(re.findall(r"(\w+)\s*[({]\s*[^\s)}]", code(sibling)))
        for accessor in accessors:
            if any(relative.startswith(place + "/") for place in accessor.places):
                continue
            for index, what in accessor_uses(text, accessor, initialised):
                problems.append((relative, line_of(text, index), what))
    problems.sort()
    return [f"{relative}:{line}: names {what}, which only the programs, host/ and where it is defined may"
            for relative, line, what in problems]


def check_accessors(root):
    problems = accessor_violations(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} use(s) of a process-wide accessor where layering.md does not allow one")
        return 1
    print("layering: no process-wide accessor is named outside the programs, host/ and its definition")
    return 0


def check(root):
    problems = violations(root)
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include(s) break the layering in layering.md")
        return 1
    print("layering: every include is one its folder may make")
    return 0


def self_test():
    """The check passes a clean tree and names every violation of a bad one."""
    here = os.path.dirname(os.path.abspath(__file__))
    table = os.path.join(here, "..", "layering.md")
    failures = []
    with open(os.path.join(here, "..", "platform", "CMakeLists.txt"), encoding="utf-8") as f:
        cmake = f.read()

    def tree(files):
        root = tempfile.mkdtemp(prefix="ferrox-layering-")
        shutil.copy(table, os.path.join(root, "layering.md"))
        for relative, text in files.items():
            path = os.path.join(root, relative)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        return root

    clean = tree({
        "platform/core/a.h": '#include <curl/curl.h>\n#include "platform/core/b.h"\n',
        "platform/net/n.cpp": '#include "platform/net/n.h"\n#include "platform/core/a.h"\n',
        "platform/bus/b.cpp": '#include "platform/plist/p.h"\n#include "platform/files/f.h"\n',
        "downloads/d.cpp": '#include "downloads/d.h"\n#include "platform/core/a.h"\n// #include "host/x.h"\n',
        "host/h.cpp": '#include "downloads/d.h"\n#include "airplay/a.h"\n#include "import/i.h"\n',
        "tests/t.cpp": '#include "host/h.h"\n#include "host_app/x.h"\n#include "platform/net/n.h"\n',
        "build/CMakeCache.txt": "",
        "build/CMakeFiles/id.cpp": '#include "host/h.h"\n',
        "platform/CMakeLists.txt": cmake,
    })
    bad = tree({
        "downloads/d.cpp": '#include "host/vx_browser_helper.h"\n',
        "airplay/sub/a.h": '  #  include "downloads/download_list.h"\n',
        "import/i.cpp": '#include <host/startup.h>\n',
        "platform/core/p.cpp": '#include "import/store_import.h"\n',
        "pivane/c.cpp": '#include "host_app/music_library.h"\n',
        "newfolder/n.cpp": '#include "platform/core/a.h"\n',
        # Between the platform's libraries, and from above into them.
        "platform/core/log.cpp": '#include "platform/core/text.h"\n#include "platform/plist/plist_value.h"\n',
        "platform/net/url.cpp": '#include <platform/bus/bus_value.h>\n',
        "airplay/s.cpp": '#include "platform/net/url.h"\n#include "platform/files/sound.h"\n',
        "platform/loose.cpp": '#include "platform/core/text.h"\n',
        "platform/extra/e.cpp": '#include "platform/core/text.h"\n',
        "protocol/p.h": '#include "platform/old_log.h"\n',
        # A library that links more than its row allows, one that links less,
        # one the table does not list, and a row without a library.
        "platform/CMakeLists.txt": cmake.replace("(net USES core", "(net USES core plist")
        .replace("(bus USES core plist files", "(bus USES core plist")
        .replace("ferrox_platform_library(files", "# ferrox_platform_library(files")
        + "ferrox_platform_library(extra USES core)\n",
    })
    # Process-wide accessors: where they may be named, and the forms that
    # are not the process-wide ones.
    accessors_clean = tree({
        "host/h.cpp": "auto& loop = platform::mainContext();\nVxBrowserHelper::sharedInstance();\n",
        "tests/t.cpp": "platform::postToMain([] {});\nplatform::Timer::scheduled(5ms, false, fn);\n",
        "platform/core/main_loop.cpp": "asio::io_context& mainContext() { return *context; }\nbool isMainThread();\n",
        "platform/net/curl_multi.cpp": "CurlMulti::forMainLoop() { new CurlMulti(mainContext(), [] { return isMainThread(); }); }\n",
        "platform/net/x.cpp": "auto t = std::chrono::steady_clock::now();\n",
        "downloads/d.cpp": (
            "// platform::mainContext() in a comment\n"
            "const char* text = \"platform::postToMain(fn)\";\n"
            "const char* raw = R\"x(isMainThread() )\" still)x\";\n"
            "int n = 1'000;\n"
            "asio::post(loop_, fn);\n"
            "queue = &runtime.mainQueue();\n"
            "timer = platform::Timer::scheduled(loop_, interval, false, [this](int a, int b) { f(a, b); });\n"
            "auto now = clock_.now();\n"
        ),
        "downloads/w.h": "class W {\n  platform::TaskSequence sequence_;\n  platform::TaskSequence& other_;\n};\n",
        "downloads/w.cpp": "W::W(platform::BackgroundQueue& pool) : sequence_(pool) {}\n",
    })
    accessors_bad = tree({
        "downloads/d.cpp": "void f() {\n  platform::postToMain([] {});\n}\n",
        "downloads/q.cpp": "auto t = platform::Timer::scheduled(\n    pause, false, [weak, n] { g(weak, n); });\n",
        "airplay/a.cpp": "auto now = std::chrono::steady_clock::now();\nusing namespace std::chrono;\nsystem_clock::now();\n",
        "airplay/b.h": "asio::any_io_executor executor = platform::mainExecutor();\n",
        "import/i.cpp": "if (!platform::isMainThread()) return;\nplatform::MessageCenter::centerNamed(name);\n",
        "import/s.h": "class S {\n  platform::TaskSequence sequence_;\n};\n",
        "downloads/m.cpp": "auto s = std::make_unique<platform::TaskSequence>();\nplatform::OperationQueue::currentQueue();\n",
        "protocol/p.cpp": "platform::BusConnection::mainConnection().bus();\n",
        "platform/bus/bus_object.cpp": "BusObject::BusObject() : BusObject(BusConnection::mainConnection()) {}\n",
        "platform/net/s.h": "explicit S(asio::any_io_executor e = mainExecutor());\n",
        "platform/files/f.cpp": "auto& pool = globalQueueHighPriority();\nChildRegistry::shared();\n",
    })
    try:
        found = accessor_violations(accessors_clean)
        if found:
            failures.append(f"a tree naming accessors only where it may was refused: {found}")
        found = accessor_violations(accessors_bad)
        expected = [
            ("airplay/a.cpp:1:", "steady_clock::now()"),
            ("airplay/a.cpp:3:", "system_clock::now()"),
            ("airplay/b.h:1:", "mainExecutor()"),
            ("downloads/d.cpp:2:", "postToMain()"),
            ("downloads/m.cpp:1:", "TaskSequence()"),
            ("downloads/m.cpp:2:", "OperationQueue::currentQueue()"),
            ("downloads/q.cpp:1:", "Timer::scheduled(interval, repeats, fn)"),
            ("import/i.cpp:1:", "isMainThread()"),
            ("import/i.cpp:2:", "MessageCenter::centerNamed()"),
            ("import/s.h:2:", "TaskSequence() (`sequence_` is made without arguments)"),
            ("platform/bus/bus_object.cpp:1:", "BusConnection::mainConnection()"),
            ("platform/files/f.cpp:1:", "globalQueueHighPriority()"),
            ("platform/files/f.cpp:2:", "ChildRegistry::shared()"),
            ("platform/net/s.h:1:", "mainExecutor()"),
            ("protocol/p.cpp:1:", "BusConnection::mainConnection()"),
        ]
        for where, what in expected:
            if not any(p.startswith(where) and what in p for p in found):
                failures.append(f"accessor not reported: {where} ({what}); reported: {found}")
        if len(found) != len(expected):
            failures.append(f"{len(found)} accessor uses reported for {len(expected)}: {found}")
    finally:
        shutil.rmtree(accessors_clean)
        shutil.rmtree(accessors_bad)
    try:
        found = violations(clean)
        if found:
            failures.append(f"a clean tree was refused: {found}")
        found = violations(bad)
        expected = [
            ("airplay/s.cpp:2:", "may not use platform/files/"),
            ("airplay/sub/a.h:1:", "may not use downloads/"),
            ("downloads/d.cpp:1:", "may not use host/"),
            ("import/i.cpp:1:", "may not use host/"),
            ("newfolder/", "does not list"),
            ("pivane/c.cpp:1:", "may not use host_app/"),
            ("platform/core/log.cpp:2:", "platform/core/ may not use platform/plist/"),
            ("platform/core/p.cpp:1:", "may not use import/"),
            ("platform/extra/", "does not list"),
            ("platform/", "does not list"),
            ("platform/net/url.cpp:1:", "platform/net/ may not use platform/bus/"),
            ("protocol/p.h:1:", "in no folder layering.md lists"),
            ("platform/CMakeLists.txt:", "platform/net/ links platform/core platform/plist, but"),
            ("platform/CMakeLists.txt:", "platform/bus/ links platform/core platform/plist, but"),
            ("platform/CMakeLists.txt:", "no library for platform/files/"),
            ("platform/CMakeLists.txt:", "platform/extra/ is a library that layering.md does not list"),
        ]
        for where, what in expected:
            if not any(p.split(" ", 1)[0] in (where, where + ":") and what in p for p in found):
                failures.append(f"not reported: {where} ({what}); reported: {found}")
        if len(found) != len(expected):
            failures.append(f"{len(found)} problems reported for {len(expected)} violations: {found}")
    finally:
        shutil.rmtree(clean)
        shutil.rmtree(bad)
    for f in failures:
        print(f)
    print("self-test:", "failed" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    if len(sys.argv) == 3 and sys.argv[1] == "--accessors":
        sys.exit(check_accessors(sys.argv[2]))
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1]))
