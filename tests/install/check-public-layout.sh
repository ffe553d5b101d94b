#!/usr/bin/env bash
# For a 32-bit target: every public class has one layout whether a program is compiled with the
# platform's defaults or, as the library is, with 64-bit file offsets and time
# (-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64), so that an app may build either way. Compiles one file
# that includes every installed header both ways and compares GCC's class-layout dumps: the size
# and alignment of every class named QV... or IQV...
#
# Usage: check-public-layout.sh <source dir> <GCC C++ compiler for the target>
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
cxx="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$source_dir" && find qvcore -name '*.h' -not -path '*/internal/*' | sort | sed 's|.*|#include <&>|') \
  > "$work/all_headers.cpp"

# "Class <name>" then, on the next lines, "size=N align=M": one "<name> size=N align=M" per class.
layouts() {
  local name="$1"
  shift
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$cxx" -std=c++20 -w -I"$source_dir" "$@" -fdump-lang-class -c ../all_headers.cpp -o all_headers.o)
  awk '/^Class / { name = $2 } /^ *size=/ && name ~ /^I?QV/ { print name, $1, $2; name = "" }' "$work/$name"/*.class |
    sort > "$work/$name.layouts"
}
layouts defaults
layouts wide -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64

count="$(wc -l < "$work/defaults.layouts")"
if [ "$count" -eq 0 ]; then
  echo "check-public-layout: the compiler dumped no QV class" >&2
  exit 1
fi
if ! diff -u "$work/defaults.layouts" "$work/wide.layouts"; then
  echo "check-public-layout: public classes change layout with 64-bit file offsets or time" >&2
  exit 1
fi
echo "check-public-layout: $count public classes, one layout with either flags"
