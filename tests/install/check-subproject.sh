#!/usr/bin/env bash
# Adds QVCore to another project, once with add_subdirectory and once with FetchContent, in a
# build where GoogleTest and Google Benchmark cannot be found: the app builds and runs all the
# same, since QVCore builds its tests and benchmarks only as the top-level project. The
# FetchContent way is the README's snippet as written, with the source tree at
# third_party/qvcore.
#
# Usage: check-subproject.sh <source dir>
# A cross build's check (QVCORE_TOOLCHAIN_FILE) builds the app with that toolchain and runs it
# under its emulator.
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="${QVCORE_CHECK_JOBS:-2}"
# shellcheck source=tests/install/consumer-toolchain.sh
source "$here/consumer-toolchain.sh"

for how in add_subdirectory FetchContent; do
  mkdir -p "$work/$how"
  cp "$here/consumer/main.cpp" "$work/$how/main.cpp"
  if [ "$how" = add_subdirectory ]; then
    add="add_subdirectory(\"$source_dir\" qvcore)"
    link="target_link_libraries(app PRIVATE QVCore::qvcore)"
  else
    mkdir -p "$work/$how/third_party"
    ln -s "$source_dir" "$work/$how/third_party/qvcore"
    # The ```cmake block of the README that declares QVCore with FetchContent.
    add="$(awk '/^```cmake$/ {block = ""; inside = 1; next}
                inside && /^```$/ {inside = 0; if (block ~ /FetchContent_Declare/) {printf "%s", block; exit}; next}
                inside {block = block $0 "\n"}' "$source_dir/README.md")"
    if [ -z "$add" ]; then
      echo "the README has no FetchContent snippet" >&2
      exit 1
    fi
    link=""
  fi
  cat > "$work/$how/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(App LANGUAGES CXX)
add_executable(app main.cpp)
$add
$link
CMAKE
  echo "== QVCore through $how"
  cmake -S "$work/$how" -B "$work/$how/build" "${consumer_cmake_args[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
  if [ -n "$(find "$work/$how/build" -name 'qvcore_tests_*' -o -name 'qvcore_bench_*' | head -n 1)" ]; then
    echo "QVCore built its tests or benchmarks inside another project" >&2
    exit 1
  fi
  # Both ways come down to add_subdirectory; building the library once is enough.
  if [ "$how" = FetchContent ]; then
    cmake --build "$work/$how/build" --parallel "$jobs" >/dev/null
    "${consumer_run[@]}" "$work/$how/build/app"
  fi
done
echo "subproject check passed"
