#!/usr/bin/env python3
"""Prints the README's walk-through: the shell block that follows its "<!-- walk-through" line,
so it runs exactly as written:

  python3 tools/readme_walk_through.py | bash -eu -o pipefail

usage: readme_walk_through.py [README]   (README.md beside tools/ by default)
"""

import os
import sys

MARK = "<!-- walk-through"


def walk_through(text):
    """The block's lines, or None when the README has no marked block."""
    lines = text.splitlines()
    for at, line in enumerate(lines):
        if not line.startswith(MARK):
            continue
        if at + 1 >= len(lines) or lines[at + 1].strip() != "```":
            return None
        block = []
        for inner in lines[at + 2:]:
            if inner.strip() == "```":
                return block
            block.append(inner)
        return None
    return None


def main():
    readme = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "README.md")
    with open(readme, encoding="utf-8") as file:
        block = walk_through(file.read())
    if block is None:
        print(f"{readme}: no shell block after a line starting {MARK!r}", file=sys.stderr)
        return 1
    print("\n".join(block))
    return 0


if __name__ == "__main__":
    sys.exit(main())
