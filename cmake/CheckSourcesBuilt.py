#!/usr/bin/env python3
"""Fails when a test or benchmark source of the tree is compiled by no target.

    CheckSourcesBuilt.py SOURCE_DIR COMPILE_COMMANDS_JSON

Every `*_test.cpp` and `*_bench.cpp` under SOURCE_DIR (build folders left out) must appear in the
compile_commands.json that the configure writes: a file that no CMakeLists lists would otherwise sit in
the tree untested and unnoticed.
"""

import json
import os
import sys

SUFFIXES = ("_test.cpp", "_bench.cpp")


def sources(root):
    for folder, dirs, files in os.walk(root):
        # Build trees (any folder with a CMakeCache.txt) and hidden folders hold no sources of the tree.
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "demo-output" and
                         not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.realpath(os.path.join(folder, name))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, database = sys.argv[1], sys.argv[2]
    with open(database, encoding="utf-8") as f:
        entries = json.load(f)
    compiled = {os.path.realpath(os.path.join(e.get("directory", ""), e["file"])) for e in entries}
    missing = [path for path in sources(root) if path not in compiled]
    for path in missing:
        print("%s: compiled by no target; list it in its folder's CMakeLists.txt (tests are globbed from "
              "tests/*_test.cpp in most folders) or, if its optional package is missing, install it "
              "(scripts/install-deps.sh)" % os.path.relpath(path, root))
    if not missing:
        print("CheckSourcesBuilt: every test and benchmark source is compiled by a target")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
