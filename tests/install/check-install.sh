#!/usr/bin/env bash
# Installs the built library into a temporary prefix, then builds and runs a small program
# against it twice: through find_package(QVCore) and through pkg-config.
set -euo pipefail
build_dir="$1"
source_dir="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
cmake -S "$source_dir/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:$work/prefix/lib64:$work/prefix/lib/x86_64-linux-gnu" "$work/cmake-build/consumer"

pcdir="$(dirname "$(find "$work/prefix" -name qvcore.pc | head -n 1)")"
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs qvcore)"
# shellcheck disable=SC2086
c++ -std=c++20 "$source_dir/consumer/main.cpp" -o "$work/pc-consumer" $flags
LD_LIBRARY_PATH="$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=libdir qvcore)" "$work/pc-consumer"
echo "install check passed"
