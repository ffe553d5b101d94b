#!/usr/bin/env bash
# The main job on a fresh machine: installs what the build needs (the build set of
# install-deps.sh only), builds the qvcore program and runs its demo against the embedded
# collector. Arguments go to `qvcore demo` (for example --hits 5000, --crash-test, --help).
# Each step prints one line; the build's full output goes to a log whose path is printed when a
# step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
log="build/run-demo.log"
mkdir -p build
: >"$log"

step() {
  local what="$1"
  shift
  printf 'run-demo: %s ...' "$what"
  local start=$SECONDS
  if ! "$@" >>"$log" 2>&1; then
    printf ' failed\n'
    tail -n 20 "$log" >&2
    echo "run-demo: $what failed; the full output is in $(pwd)/$log" >&2
    exit 1
  fi
  printf ' done (%ds)\n' $((SECONDS - start))
}

./scripts/install-deps.sh build
# Without the test set installed there is no GoogleTest or Google Benchmark: the demo's build
# leaves them out (scripts/run-tests.sh turns them on again in the same build directory).
step "configuring" cmake --preset default -DQVCORE_BUILD_TESTS=OFF -DQVCORE_BUILD_BENCH=OFF
step "building the qvcore program (about a minute on a fresh machine)" \
  cmake --build --preset default --target qvcore_tool --parallel "$(nproc)"
echo "run-demo: running qvcore demo $*"
exec build/default/tools/qvcore demo "$@"
