#!/usr/bin/env bash
# The main job on a fresh machine: installs what the build needs, builds the qvcore program and
# runs its demo against the embedded collector. Arguments go to `qvcore demo` (for example
# --hits 5000, --crash-test, --help).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target qvcore_tool --parallel "$(nproc)" >/dev/null
exec build/default/tools/qvcore demo "$@"
