#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs the whole test suite.
# Usage: scripts/run-tests.sh [preset [test-regex]]   (presets: default, debug, asan, tsan;
# test-regex, if given, limits the run to the tests whose names match it, as ctest -R does)
set -euo pipefail
preset="${1:-default}"
only="${2:-}"
cd "$(dirname "$0")/.."
jobs="$(nproc)"

./scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$jobs"
ctest --preset "$preset" --parallel "$jobs" ${only:+-R "$only"}
