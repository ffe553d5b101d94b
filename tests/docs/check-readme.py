#!/usr/bin/env python3
"""Every C++ snippet of the README is copied from the quickstart program, so that the two cannot
drift: the lines of each ```cpp block, blank lines left out and leading and trailing white space
ignored, appear one after another in one of examples/quickstart's sources.

Usage: check-readme.py <source dir>
"""
import pathlib
import re
import sys


def lines(text):
    return [line.strip() for line in text.splitlines() if line.strip()]


def contains(haystack, needle):
    return any(haystack[i : i + len(needle)] == needle for i in range(len(haystack) - len(needle) + 1))


def main():
    root = pathlib.Path(sys.argv[1])
    readme = (root / "README.md").read_text()
    sources = [lines(p.read_text()) for p in sorted((root / "examples" / "quickstart").glob("*.[ch]*"))]
    blocks = re.findall(r"^```cpp\n(.*?)^```", readme, re.S | re.M)
    if not blocks:
        print("the README has no ```cpp block")
        return 1
    failures = 0
    for number, block in enumerate(blocks, 1):
        wanted = lines(block)
        if not any(contains(source, wanted) for source in sources):
            failures += 1
            print(f"README cpp block {number} is not in examples/quickstart:\n{block}")
    print(f"{len(blocks)} cpp blocks, {failures} not from the quickstart")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
