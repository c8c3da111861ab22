#!/usr/bin/env python3
"""Fails when a knob flag call passes a hexadecimal literal: flags are written by their
names in Norv/Image/Knob.h, the one place that gives bits their values."""
import os
import pathlib
import re
import sys

CALL = re.compile(r"\b(?:SetFlags|ClearFlags)\s*\(([^)]*)\)", re.S)
HEX = re.compile(r"\b0[xX][0-9a-fA-F]")
SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".cxx", ".inl"}
SKIP_DIRS = {".git", ".cache"}


def sources(root):
    for top, dirs, files in os.walk(root):
        # Build trees (any folder holding a CMakeCache.txt) are not sources.
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS and not (pathlib.Path(top, d, "CMakeCache.txt").exists()))
        for name in sorted(files):
            if pathlib.Path(name).suffix in SUFFIXES and name != "Knob.h":
                yield pathlib.Path(top, name)


def offences(root):
    for path in sources(root):
        rel = path.relative_to(root)
        text = path.read_text(errors="replace")
        for call in CALL.finditer(text):
            if HEX.search(call.group(1)):
                line = text.count("\n", 0, call.start()) + 1
                yield f"{rel}:{line}: {' '.join(call.group(0).split())}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = list(offences(root))
    for where in found:
        print(where)
    if found:
        print(f"{len(found)} knob flag call(s) with a hexadecimal literal; use the names of Norv/Image/Knob.h")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
