#!/usr/bin/env bash
# Cross-builds the library and the test suite for ARM and runs the suite under qemu-user.
# Usage: scripts/cross-test.sh aarch64|armhf [folder...] [--regex REGEX]
#   With folders (core, platform, ...: the folders of tests/), only those suites are built and run;
#   --regex runs only the CTest names it matches (folder prefix included:
#   "^platform\.(LinuxFileSystemTest|SystemClockPast2038)"), of the folders' suites.
# Installs what it needs first (scripts/install-deps.sh for the host's tools, which the tests
# start natively, and scripts/install-cross-deps.sh for the target). The build goes to
# build/<arch> (presets aarch64 and armhf, cmake/toolchains/); parallel jobs: QVCORE_JOBS or nproc.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 aarch64|armhf [folder...] [--regex REGEX]" >&2
  exit 2
fi
arch="$1"
shift
case "$arch" in
  aarch64|armhf) ;;
  *) echo "cross-test: unknown target $arch (aarch64, armhf)" >&2; exit 2 ;;
esac
folders=()
regex=""
while [ $# -gt 0 ]; do
  case "$1" in
    --regex) regex="$2"; shift 2 ;;
    *) folders+=("$1"); shift ;;
  esac
done
jobs="${QVCORE_JOBS:-$(nproc)}"

./scripts/install-deps.sh
./scripts/install-cross-deps.sh "$arch"
cmake --preset "$arch"
# A test that fails is run once more before it counts: under qemu-user the demo's crash test (a
# threaded program that forks and execs itself) has been seen, in loaded -j6 runs, to start a
# child that printed nothing within 90 s, and to pass when run again. A real failure fails twice.
ctest_args=(--preset "$arch" --parallel "$jobs" --repeat until-pass:2)
if [ ${#folders[@]} -eq 0 ]; then
  cmake --build --preset "$arch" --parallel "$jobs"
else
  targets=()
  for folder in "${folders[@]}"; do targets+=("qvcore_tests_$folder"); done
  cmake --build --preset "$arch" --parallel "$jobs" --target "${targets[@]}"
  ctest_args+=(-R "^($(IFS='|'; echo "${folders[*]}"))\\.")
fi
# The regex names CTest tests whole (folder prefix included), so it takes the folders' place.
if [ -n "$regex" ]; then ctest_args+=(-R "$regex"); fi
ctest "${ctest_args[@]}"
