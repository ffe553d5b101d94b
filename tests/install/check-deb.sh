#!/usr/bin/env bash
# The Debian packages as a Linux team meets them: makes them (scripts/package-deb.sh), unpacks
# them into a clean root with dpkg -x, checks that each package holds what it should and that
# dpkg-shlibdeps gave the library its system dependencies, then builds examples/quickstart
# against the unpacked root through find_package and runs it to its end.
# Usage: tests/install/check-deb.sh [source dir]
set -euo pipefail
source_dir="$(cd "${1:-$(dirname "$0")/../..}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$source_dir/scripts/package-deb.sh" "$work/debs" >/dev/null
root="$work/root"
mkdir -p "$root"
for deb in "$work"/debs/*.deb; do dpkg -x "$deb" "$root"; done

fail() { echo "check-deb: $*" >&2; exit 1; }
major="$(dpkg-deb -f "$work"/debs/libqvcore[0-9]*.deb Package)"
[ -n "$major" ] || fail "no runtime package"
dpkg-deb -f "$work/debs/$(basename "$work"/debs/libqvcore[0-9]*.deb)" Depends | grep -q 'libcurl' ||
  fail "the runtime package names no system library it links (dpkg-shlibdeps)"
dpkg-deb -f "$work"/debs/libqvcore-dev_*.deb Depends | grep -q "$major (= " || fail "-dev does not depend on $major"
dpkg-deb -c "$work"/debs/libqvcore[0-9]*.deb | grep -q '\.h$' && fail "headers in the runtime package"
libdir="$(dirname "$(find "$root/usr/lib" -name 'libqvcore.so.*' | head -n 1)")"
[ -d "$libdir" ] || fail "no library in the runtime package"
[ -x "$root/usr/bin/qvcore" ] || fail "no qvcore program in the tools package"
[ -f "$libdir/cmake/QVCore/QVCoreConfig.cmake" ] || fail "no CMake package in -dev"
[ -f "$libdir/pkgconfig/qvcore.pc" ] || fail "no pkg-config file in -dev"
LD_LIBRARY_PATH="$libdir" "$root/usr/bin/qvcore" --help >/dev/null || fail "the installed qvcore program does not run"
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qvcore >/dev/null || fail "pkg-config does not read qvcore.pc"

cmake -S "$source_dir/examples/quickstart" -B "$work/quickstart" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$work/quickstart" >/dev/null
LD_LIBRARY_PATH="$libdir" timeout 60 "$work/quickstart/quickstart" "$work/Library" >"$work/output" 2>&1 ||
  { cat "$work/output" >&2; fail "the quickstart built against the packages did not run to its end"; }
echo "check-deb: $(cd "$work/debs" && ls *.deb | tr '\n' ' ')install and the quickstart builds and runs against them"
