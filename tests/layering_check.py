#!/usr/bin/env python3
"""Checks every source's includes against the table in layering.md.

  layering_check.py SOURCE_DIR     exit 1 and list each include its folder may
                                   not make, and each folder of sources the
                                   table does not name
  layering_check.py --self-test    runs the check on small trees of its own,
                                   with and without violations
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
    return problems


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
    })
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
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1]))
