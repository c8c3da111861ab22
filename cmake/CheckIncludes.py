#!/usr/bin/env python3
"""Include rules of the tree, run by CTest.

Fails when
- the sub-folders of the shared library (libTessimVR/<Sub>) include each other in a circle
  (sources and public headers; tests may reach anywhere),
- two headers outside tests/ folders share a base name (a bare include would get either),
- a file includes a header of the tree by its bare name although the header is not in the
  including file's own folder (write its folder: <libTessimVR/Base/qnMath.h>).

Usage: CheckIncludes.py SOURCE_DIR
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".c", ".cc", ".cpp")
HEADER_SUFFIXES = (".h", ".hpp", ".inl")
LIBRARY = "libTessimVR"
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]', re.MULTILINE)


def tree_files(root):
    """Source files of the tree; build trees, caches and hidden folders are left out."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(
            d for d in dirs
            if not d.startswith(".") and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt"))
            and d not in ("demo-output", "node_modules"))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, name), root)


def is_test(path):
    return "tests" in path.split(os.sep)


def includes(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return INCLUDE.findall(f.read())


def find_cycle(edges):
    """One circle of the graph as a list of nodes (first repeated at the end), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(edges):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def library_cycle(root, files):
    prefix = LIBRARY + os.sep
    edges = {}
    sites = {}
    for path in files:
        if not path.startswith(prefix) or is_test(path):
            continue
        parts = path.split(os.sep)
        if len(parts) < 3:
            continue
        sub = parts[1]
        edges.setdefault(sub, set())
        for name in includes(root, path):
            target = name.split("/")
            if len(target) >= 3 and target[0] == LIBRARY and target[1] != sub:
                edges[sub].add(target[1])
                sites.setdefault((sub, target[1]), "%s includes %s" % (path, name))
    cycle = find_cycle(edges)
    if not cycle:
        return []
    return ["include circle between %s sub-folders: %s" % (LIBRARY, " -> ".join(cycle))] + [
        "  " + sites[(a, b)] for a, b in zip(cycle, cycle[1:])
    ]


def duplicate_headers(files):
    by_name = {}
    for path in files:
        if path.endswith(HEADER_SUFFIXES) and not is_test(path):
            by_name.setdefault(os.path.basename(path), []).append(path)
    return [
        "header name %s is used %d times: %s" % (name, len(paths), ", ".join(paths))
        for name, paths in sorted(by_name.items()) if len(paths) > 1
    ]


def bare_includes(root, files):
    headers = {}
    for path in files:
        if path.endswith(HEADER_SUFFIXES):
            headers.setdefault(os.path.basename(path), []).append(path)
    problems = []
    for path in files:
        folder = os.path.dirname(path)
        for name in includes(root, path):
            if "/" in name or name not in headers:
                continue
            if os.path.exists(os.path.join(root, folder, name)):
                continue
            problems.append("%s: bare include of %s from another folder (%s)" %
                            (path, name, ", ".join(headers[name])))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    files = list(tree_files(root))
    problems = library_cycle(root, files) + duplicate_headers(files) + bare_includes(root, files)
    for line in problems:
        print(line)
    if problems:
        return 1
    print("include rules hold over %d files" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
