#!/usr/bin/env bash
# Installs the library of a build into a temporary prefix, builds examples/quickstart against the
# installed package, as an app team would, and runs it to its end with a Library directory of its
# own.
# Usage: scripts/run-quickstart.sh [build dir]   (default: build/default, which run-tests.sh makes)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A cross build's tour is built with its toolchain and run under its emulator.
source tests/install/consumer-toolchain.sh "$build"

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S examples/quickstart -B "$work/quickstart" "${consumer_cmake_args[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/quickstart" >/dev/null

libdirs="$work/prefix/lib:$work/prefix/lib64:$work/prefix/lib/x86_64-linux-gnu"
# A bound on the run: the tour stops its main queue itself, and must not hang CI if it does not.
LD_LIBRARY_PATH="$libdirs" timeout 60 "${consumer_run[@]}" "$work/quickstart/quickstart" "$work/Library" 2>&1 | tee "$work/output"
for line in "hello" "QVNotification: HTTP Request | (HitBuilder)" "[qvcore] this line goes to the host's console" \
            "quickstart finished"; do
  if ! grep -qxF -- "$line" "$work/output"; then
    echo "run-quickstart: the tour did not print: $line" >&2
    exit 1
  fi
done
echo "run-quickstart: passed"
