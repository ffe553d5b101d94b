#!/usr/bin/env bash
# Installs what the build needs, configures, builds and runs the whole test suite.
# Usage: scripts/run-tests.sh [preset]   (presets: default, debug, asan, tsan)
set -euo pipefail
preset="${1:-default}"
cd "$(dirname "$0")/.."
jobs="$(nproc)"

./scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$jobs"
ctest --preset "$preset" --parallel "$jobs"
