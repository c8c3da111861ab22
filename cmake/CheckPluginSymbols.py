#!/usr/bin/env python3
"""Fails when a plug-in file exports more than the host needs to load it.

  CheckPluginSymbols.py PLUGIN_DIR... [--libraries LIB...]

Plug-ins register their operators from static constructors, so none of their own
symbols needs to be dynamic. What third-party headers declare with default
visibility (the C++ library's and Boost's templates, their type information) stays
exported, so that exceptions and types compare equal across modules.
The shared libraries named after --libraries export their own interface but none
of the static layers they carry, whose registries would otherwise merge across modules.
"""
import glob
import os
import re
import subprocess
import sys

LINKER = {"_init", "_fini", "_edata", "_end", "__bss_start"}
PREFIX = re.compile(r"^(?:typeinfo for |typeinfo name for |vtable for |VTT for |guard variable for )")
RETURN = re.compile(r"^(?:(?:unsigned |signed )?(?:void|bool|char|short|int|long|float|double)\s*[*&]* )")
ALLOWED = re.compile(r"^(?:std|boost|__gnu_cxx)::")
STATIC_LAYER = re.compile(r"Quennel::Base::")


def foreign(name):
    if name in LINKER:
        return False
    name = RETURN.sub("", PREFIX.sub("", name), count=1)
    return not ALLOWED.match(name)


def exported(path):
    out = subprocess.run(["nm", "-DC", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    return [line.split(" ", 2)[2] for line in out.splitlines() if line.count(" ") >= 2]


def check(path, refused):
    names = exported(path)
    extra = [n for n in names if refused(n)]
    print(f"{os.path.basename(path)}: {len(names)} exported, {len(extra)} not allowed")
    for n in extra[:20]:
        print("   ", n)
    return bool(extra)


def main():
    args = sys.argv[1:]
    libraries = []
    if "--libraries" in args:
        at = args.index("--libraries")
        args, libraries = args[:at], args[at + 1:]
    files = sorted(f for d in args for f in glob.glob(os.path.join(d, "*.so")))
    if not files:
        sys.exit("no plug-in files in " + " ".join(args))
    bad = sum(check(f, foreign) for f in files)
    bad += sum(check(lib, lambda n: bool(STATIC_LAYER.search(n))) for lib in libraries)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
