#!/usr/bin/env python3
"""Writes the knob tables of the operator pages (docs/operators/CLASS.md) from `ambrel info CLASS`.

    scripts/knob-tables.py [--check] [--ambrel build/bin/ambrel] [--plugins build/plugins] [--docs docs/operators]

A page holds its table between the lines
    <!-- knob-table CLASS: written by scripts/knob-tables.py from `ambrel info`; do not edit -->
    <!-- end knob-table -->
and everything outside them is the page's own text. Without --check the tables are rewritten in place;
with --check nothing is written and the exit status is 1 when a table differs from what the built plug-ins
list, or when an operator class (not a second name of one) has no page.
"""

import argparse
import difflib
import os
import re
import subprocess
import sys

BEGIN = re.compile(r"^<!-- knob-table (\S+): .*-->$")
END = "<!-- end knob-table -->"


def ambrel_info(ambrel, plugins, class_name=None):
    env = dict(os.environ)
    if plugins:
        env["AMBREL_PLUGIN_PATH"] = plugins
    args = [ambrel, "info"] + ([class_name] if class_name else [])
    run = subprocess.run(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        sys.exit("knob-tables: %s failed (%d): %s" % (" ".join(args), run.returncode, run.stderr.strip()))
    return run.stdout


def operator_classes(listing):
    """The plug-in classes of `ambrel info`: not the host's own, not a second name of another class."""
    names = []
    for line in listing.splitlines():
        if not line or line.startswith(" "):
            continue
        if "[ambrel built-in]" in line or "(creates " in line:
            continue
        names.append(line.split()[0])
    return names


def knob_lines(text):
    """The knob lines of one class's listing, each cut into (name, kind, rest); rest is None for a tab."""
    lines = text.rstrip("\n").split("\n")[1:]
    # Names and kinds are padded into two columns of one width each: find the columns that hold for
    # every line from some line on (the help text comes first).
    for start in range(len(lines)):
        body = lines[start:]
        if not body:
            break
        layout = column_layout(body)
        if layout:
            kind_at, value_at = layout
            out = []
            for line in body:
                name = line[2:kind_at].rstrip()
                if len(line) <= value_at or line[value_at - 2:value_at] != "  ":
                    out.append((name, line[kind_at:].rstrip(), None))
                else:
                    out.append((name, line[kind_at:value_at].rstrip(), line[value_at:]))
            return out
    return []


def column_layout(body):
    """(kind column, value column) as `ambrel info` pads them, or None when the lines do not fit one."""
    widest = max(len(line) for line in body)
    for kind_at in range(5, widest):
        if not all(line.startswith("  ") and line[2:3] not in ("", " ") and line[kind_at - 2:kind_at] == "  "
                   and line[kind_at:kind_at + 1] not in ("", " ") for line in body):
            continue
        if max(len(line[2:kind_at].rstrip()) for line in body) != kind_at - 4:
            continue  # the name column is as wide as the widest name
        for value_at in range(kind_at + 3, widest + 3):
            kind_width = value_at - kind_at - 2
            fits = True
            for line in body:
                if len(line) <= value_at - 2:
                    fits = fits and len(line[kind_at:]) <= kind_width  # a tab page: no value
                else:
                    fits = fits and line[value_at - 2:value_at] == "  " and line[value_at:value_at + 1] not in ("", " ")
            if fits and max(len(line[kind_at:value_at].rstrip()) for line in body) == kind_width:
                return kind_at, value_at
    return None


def split_rest(rest):
    """value [ "chosen"] [  (items)] [  (columns: ...)] [  "label"] [  [min max]] -> parts."""
    parts = {"value": rest, "chosen": "", "items": "", "columns": "", "label": "", "range": ""}
    m = re.search(r"  \[(\S+) (\S+)\]$", rest)
    if m:
        parts["range"] = "%s to %s" % (m.group(1), m.group(2))
        rest = rest[:m.start()]
    m = re.search(r'  "([^"]*)"$', rest)
    if m:
        parts["label"] = m.group(1)
        rest = rest[:m.start()]
    m = re.search(r"  \(columns: (.*)\)$", rest)
    if m:
        parts["columns"] = m.group(1)
        rest = rest[:m.start()]
    if rest.endswith(")"):
        depth = 0
        for i in range(len(rest) - 1, -1, -1):
            depth += {")": 1, "(": -1}.get(rest[i], 0)
            if depth == 0:
                if rest[i - 2:i] == "  ":
                    parts["items"] = rest[i + 1:-1]
                    rest = rest[:i - 2]
                break
    m = re.search(r' "([^"]*)"$', rest)
    if m and parts["items"]:
        parts["chosen"] = m.group(1)
        rest = rest[:m.start()]
    parts["value"] = rest
    return parts


def code(text):
    if text == "":
        return ""
    fence = "``" if "`" in text else "`"
    pad = " " if "`" in text else ""
    return fence + pad + text.replace("|", "\\|") + pad + fence


def cell(text):
    return text.replace("|", "\\|")


def table_for(class_name, info):
    groups = [("Main page", [])]
    obsolete = []
    for name, kind, rest in knob_lines(info):
        if rest is None and kind == "tab":
            groups.append((name, []))
            continue
        if kind == "obsolete":
            obsolete.append((name, rest or '""'))
            continue
        groups[-1][1].append((name, kind, split_rest(rest or "")))
    out = []
    for title, knobs in groups:
        if not knobs:
            if title != "Main page":
                out += ["", "Tab \"%s\": no knobs of its own." % title]
            continue
        out += ["", "**%s**" % (title if title == "Main page" else "Tab \"%s\"" % title), "",
                "| name | kind | default | range | label |", "|---|---|---|---|---|"]
        for name, kind, p in knobs:
            default = code(p["value"]) + (" (\"%s\")" % cell(p["chosen"]) if p["chosen"] else "")
            if p["items"]:
                span = "one of " + cell(p["items"])
            elif p["columns"]:
                span = "columns " + cell(p["columns"])
            else:
                span = p["range"]
            if p["items"] and p["range"]:
                span += "; " + p["range"]
            out.append("| `%s` | %s | %s | %s | %s |" % (name, cell(kind), default, span, cell(p["label"])))
    if obsolete:
        out += ["", "**Old script knobs** (read from older scripts, never saved)", "",
                "| name | what a value turns into |", "|---|---|"]
        for name, turns in obsolete:
            out.append("| `%s` | %s |" % (name, "ignored" if turns == '""' else code(turns)))
    return out + [""]


def rewrite(page, ambrel, plugins):
    with open(page, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out, i, classes = [], 0, []
    while i < len(lines):
        m = BEGIN.match(lines[i])
        if not m:
            out.append(lines[i])
            i += 1
            continue
        end = lines.index(END, i + 1)
        classes.append(m.group(1))
        out.append(lines[i])
        out += table_for(m.group(1), ambrel_info(ambrel, plugins, m.group(1)))
        out.append(END)
        i = end + 1
    return "\n".join(lines), "\n".join(out), classes


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--check", action="store_true", help="write nothing; exit 1 when a table differs")
    ap.add_argument("--ambrel", default=os.path.join(root, "build", "bin", "ambrel"))
    ap.add_argument("--plugins", default=os.path.join(root, "build", "plugins"))
    ap.add_argument("--docs", default=os.path.join(root, "docs", "operators"))
    args = ap.parse_args()

    failed = False
    documented = set()
    for name in sorted(os.listdir(args.docs)):
        if not name.endswith(".md"):
            continue
        page = os.path.join(args.docs, name)
        old, new, classes = rewrite(page, args.ambrel, args.plugins)
        documented.update(classes)
        if old == new:
            continue
        if args.check:
            failed = True
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True),
                                                       page + " (as it is)", page + " (from ambrel info)"))
            print()
        else:
            with open(page, "w", encoding="utf-8") as f:
                f.write(new)
            print("knob-tables: rewrote %s" % page)
    for cls in operator_classes(ambrel_info(args.ambrel, args.plugins)):
        if cls not in documented:
            failed = True
            print("knob-tables: %s has no knob table: add docs/operators/%s.md (copy a page; see Plugins/README.md)"
                  % (cls, cls))
    if failed and args.check:
        print("knob-tables: the pages differ from `ambrel info`; run scripts/knob-tables.py to rewrite them "
              "and write a sentence for a new knob where its label is not enough")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
