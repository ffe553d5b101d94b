#!/usr/bin/env bash
# Installs QVCore into a temporary prefix, then builds and runs a small program against it as an
# app team would: through find_package(QVCore) and through pkg-config, with no language level
# and no flag of its own, and with a file that includes every installed header.
#
# Usage: check-install.sh shared <build dir>   the library of an existing (shared) build
#        check-install.sh static <source dir>  a static build of the sources, made here
# A cross build's checks (QVCORE_TOOLCHAIN_FILE, or the shared build's own toolchain file) build
# the static library and the consumer with that toolchain and run the consumer under its emulator.
set -euo pipefail
kind="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${QVCORE_CHECK_JOBS:-2}"
prefix="$work/prefix"
# shellcheck source=tests/install/consumer-toolchain.sh
source "$here/consumer-toolchain.sh" "$([ "$kind" = shared ] && echo "$2")"

case "$kind" in
  shared)
    cmake --install "$2" --prefix "$prefix" >/dev/null
    # The qvcore program comes with the library, in bin/, and finds the library relative to itself.
    if [ -f "$2/tools/qvcore" ] && ! "$prefix/bin/qvcore" --help >/dev/null; then
      echo "the installed prefix has no working bin/qvcore" >&2
      exit 1
    fi
    ;;
  static)
    cmake -S "$2" -B "$work/library" "${consumer_cmake_args[@]}" -DBUILD_SHARED_LIBS=OFF -DCMAKE_BUILD_TYPE=Release \
      -DQVCORE_BUILD_TESTS=OFF -DQVCORE_BUILD_BENCH=OFF -DQVCORE_BUILD_TOOLS=OFF >/dev/null
    cmake --build "$work/library" --parallel "$jobs" >/dev/null
    cmake --install "$work/library" --prefix "$prefix" >/dev/null
    ;;
  *)
    echo "usage: $0 shared <build dir> | static <source dir>" >&2
    exit 2
    ;;
esac

# The consumer's sources, plus one file that includes every installed header.
cp -r "$here/consumer" "$work/consumer"
(cd "$prefix/include" && find qvcore -name '*.h' | sort | sed 's|.*|#include <&>|') > "$work/consumer/all_headers.cpp"

libdirs="$prefix/lib:$prefix/lib64:$prefix/lib/x86_64-linux-gnu"
run() {
  local program="$1"
  if [ "$kind" = static ] && readelf -d "$program" | grep -q 'libqvcore'; then
    echo "$program needs libqvcore.so, though the package is static" >&2
    exit 1
  fi
  LD_LIBRARY_PATH="$libdirs" "${consumer_run[@]}" "$program"
}

echo "== $kind package through find_package(QVCore)"
cmake -S "$work/consumer" -B "$work/cmake-build" "${consumer_cmake_args[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run "$work/cmake-build/consumer"

echo "== $kind package through pkg-config"
pcdir="$(dirname "$(find "$prefix" -name qvcore.pc | head -n 1)")"
static_flag=""
if [ "$kind" = static ]; then static_flag="--static"; fi
# shellcheck disable=SC2086
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config $static_flag --cflags --libs qvcore)"
# shellcheck disable=SC2086
"$consumer_cxx" "$work/consumer/main.cpp" "$work/consumer/all_headers.cpp" -o "$work/pc-consumer" $flags
run "$work/pc-consumer"
echo "install check passed ($kind)"
