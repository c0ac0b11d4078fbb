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
ROW = re.compile(r"^\|\s*`([^`/]+)/`\s*\|(.*)\|\s*$")
FOLDER = re.compile(r"`([^`/]+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def read_table(path):
    """{folder: set of folders it may include, or None for any}."""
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


def source_folders(root):
    """Top-level folders that hold sources, build trees and hidden ones aside."""
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if name.startswith(".") or not os.path.isdir(path):
            continue
        if os.path.exists(os.path.join(path, "CMakeCache.txt")):
            continue  # a build directory inside the source tree
        for dirpath, dirnames, filenames in os.walk(path):
            if any(f.endswith(SOURCE_SUFFIXES) for f in filenames):
                yield name
                break


def violations(root):
    table = read_table(os.path.join(root, "layering.md"))
    problems = []
    for folder in source_folders(root):
        if folder not in table:
            problems.append(f"{folder}/: a folder of sources that layering.md does not list")
            continue
        allowed = table[folder]
        if allowed is None:
            continue
        for dirpath, _, filenames in os.walk(os.path.join(root, folder)):
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                relative = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        included = m.group(1) or m.group(2)
                        if "/" not in included:
                            continue
                        first = included.split("/", 1)[0]
                        # Angle includes name libraries, except where they
                        # name one of our folders.
                        if m.group(2) and first not in table:
                            continue
                        if first == folder or first in allowed:
                            continue
                        problems.append(f"{relative}:{number}: includes {included}, but {folder}/ may not use {first}/")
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
        "platform/a.h": '#include <curl/curl.h>\n#include "platform/b.h"\n',
        "downloads/d.cpp": '#include "downloads/d.h"\n#include "platform/a.h"\n// #include "host/x.h"\n',
        "host/h.cpp": '#include "downloads/d.h"\n#include "airplay/a.h"\n#include "import/i.h"\n',
        "tests/t.cpp": '#include "host/h.h"\n#include "host_app/x.h"\n',
        "build/CMakeCache.txt": "",
        "build/CMakeFiles/id.cpp": '#include "host/h.h"\n',
    })
    bad = tree({
        "downloads/d.cpp": '#include "host/vx_browser_helper.h"\n',
        "airplay/sub/a.h": '  #  include "downloads/download_list.h"\n',
        "import/i.cpp": '#include <host/startup.h>\n',
        "platform/p.cpp": '#include "import/store_import.h"\n',
        "pivane/c.cpp": '#include "host_app/music_library.h"\n',
        "newfolder/n.cpp": '#include "platform/a.h"\n',
    })
    try:
        found = violations(clean)
        if found:
            failures.append(f"a clean tree was refused: {found}")
        found = violations(bad)
        expected = [
            ("airplay/sub/a.h:1:", "downloads/"),
            ("downloads/d.cpp:1:", "host/"),
            ("import/i.cpp:1:", "host/"),
            ("newfolder/", "does not list"),
            ("pivane/c.cpp:1:", "host_app/"),
            ("platform/p.cpp:1:", "import/"),
        ]
        for where, what in expected:
            if not any(p.startswith(where) and what in p for p in found):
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
