#!/usr/bin/env python3
"""Collects the layout lines that image_layout.cpp leaves in its assembly.

    extract_layout.py ASSEMBLY OUTPUT

Each ".ascii" directive of the form "\\nlayout KIND NAME VALUE\\n" becomes the
line "KIND NAME VALUE" of OUTPUT, in the order of the source. Fails when a
name appears twice or when there is none at all.
"""
import re
import sys


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: extract_layout.py ASSEMBLY OUTPUT")
    text = open(sys.argv[1], encoding="utf-8").read()
    entries = re.findall(r'\.ascii "\\nlayout (size|offset|value) (\S+) (\d+)\\n"', text)
    if not entries:
        sys.exit(f"{sys.argv[1]}: no layout lines")
    seen = set()
    lines = []
    for kind, name, value in entries:
        if (kind, name) in seen:
            sys.exit(f"{sys.argv[1]}: {kind} {name} twice")
        seen.add((kind, name))
        lines.append(f"{kind} {name} {value}\n")
    with open(sys.argv[2], "w", encoding="utf-8") as out:
        out.writelines(lines)


if __name__ == "__main__":
    main()
