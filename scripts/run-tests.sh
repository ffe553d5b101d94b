#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs the test suite.
# Usage: scripts/run-tests.sh [preset [folder...]]   (presets: default, debug, asan, tsan)
# With folders (core, delivery, ...: the folders of tests/), only those suites are built and run.
set -euo pipefail
preset="${1:-default}"
shift || true
cd "$(dirname "$0")/.."
jobs="$(nproc)"

./scripts/install-deps.sh build test
# Tests and benchmarks on, also in a build directory that scripts/run-demo.sh configured without.
cmake --preset "$preset" -DQVCORE_BUILD_TESTS=ON -DQVCORE_BUILD_BENCH=ON
if [ $# -eq 0 ]; then
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
else
  targets=()
  for folder in "$@"; do targets+=("qvcore_tests_$folder"); done
  cmake --build --preset "$preset" --parallel "$jobs" --target "${targets[@]}"
  pattern="^($(IFS='|'; echo "$*"))\\."
  ctest --preset "$preset" --parallel "$jobs" -R "$pattern"
fi
