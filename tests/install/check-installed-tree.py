#!/usr/bin/env python3
"""Installs a build into a temporary prefix and checks that its include tree is exactly the public
interface:

- no installed path lies in an internal/ folder, and no installed header includes one;
- every header of the source tree outside internal/ is installed, byte for byte;
- every other installed header is a forwarding header of a moved one: it includes one installed
  header and declares nothing itself;
- no installed header declares anything in namespace qv::detail but forward declarations of
  classes (a public header may name an internal type only so, for a pointer to it).

That each installed header compiles alone for a program is check-headers.sh.

Usage: check-installed-tree.py <build dir> <source dir>
"""
import os
import re
import subprocess
import sys
import tempfile

INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def headers_under(root):
    found = set()
    for directory, _, files in os.walk(root):
        for f in files:
            if f.endswith(".h"):
                found.add(os.path.relpath(os.path.join(directory, f), os.path.dirname(root)))
    return found


def detail_definitions(text):
    """What a header defines inside namespace qv::detail (beyond forward declarations)."""
    text = strip_comments(text)
    problems = []
    for match in re.finditer(r"namespace\s+qv\s*::\s*detail\s*\{|namespace\s+detail\s*\{", text):
        depth, i = 1, match.end()
        while i < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[i], 0)
            i += 1
        body = text[match.end():i - 1]
        for statement in (s.strip() for s in re.split(r";", body)):
            if not statement:
                continue
            if not re.fullmatch(r"(template\s*<[^{}]*>\s*)?(class|struct|union)\s+\w+", statement):
                problems.append(" ".join(statement.split())[:100])
                break
    return problems


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().split("\n\n")[-1], file=sys.stderr)
        return 2
    build, source = sys.argv[1], os.path.abspath(sys.argv[2])
    failures = []
    with tempfile.TemporaryDirectory() as work:
        prefix = os.path.join(work, "prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "dev"], check=True,
                       stdout=subprocess.DEVNULL)
        include = os.path.join(prefix, "include")
        installed = headers_under(os.path.join(include, "qvcore"))
        if not installed:
            print(f"check-installed-tree: no headers installed under {include}")
            return 1

        public = set()
        for rel in headers_under(os.path.join(source, "qvcore")):
            if "internal" not in rel.split(os.sep):
                public.add(rel)

        for rel in sorted(public - installed):
            failures.append(f"public header not installed: {rel}")
        for rel in sorted(installed):
            parts = rel.split(os.sep)
            text = open(os.path.join(include, rel), encoding="utf-8").read()
            if "internal" in parts:
                failures.append(f"internal header installed: {rel}")
                continue
            for target in INCLUDE.findall(text):
                if target.startswith("qvcore/") and "internal" in target.split("/"):
                    failures.append(f"{rel} includes the internal header <{target}>")
            if rel in public:
                if text != open(os.path.join(source, rel), encoding="utf-8").read():
                    failures.append(f"installed {rel} differs from the source tree's")
            else:
                targets = INCLUDE.findall(text)
                rest = re.sub(r"#\s*pragma\s+once|#\s*include\s*<[^>]+>", "", strip_comments(text)).strip()
                if len(targets) != 1 or rest or targets[0] not in installed:
                    failures.append(f"installed {rel} is neither a public header of the source tree "
                                    f"nor a forwarding header to an installed one")
            for what in detail_definitions(text):
                failures.append(f"{rel} declares an internal (qv::detail) entity: {what}")

    for f in failures:
        print(f)
    print(f"check-installed-tree: {len(installed)} headers installed, {len(public)} public in the source tree, "
          f"{len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
