#!/usr/bin/env bash
# Installs the library of a build into a temporary prefix, builds examples/quickstart against the
# installed package, as an app team would, and runs it to its end with a Library directory of its
# own: it starts a collector on 127.0.0.1, sends two hits that wait for the consent, gives the
# consent and must print both answers within its own 10-second bound.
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
# A bound on the run besides the program's own: it must not hang CI.
status=0
LD_LIBRARY_PATH="$libdirs" timeout 60 "${consumer_run[@]}" "$work/quickstart/quickstart" "$work/Library" >"$work/output" 2>&1 || status=$?
cat "$work/output"
if [ "$status" -ne 0 ]; then
  echo "run-quickstart: the tour exited with status $status (no answer in time?)" >&2
  exit 1
fi
for text in 'answered 200: {"received":' 'published hit answered: {"received":' \
            'collector received: {"consent":{"PRIVACY_CAT_advertising":false,"PRIVACY_CAT_analytics":true},"event":"app_start","hit_id":"quickstart-1"}' \
            'collector received: {"hit_id":"quickstart-2","event":"published","consent":{"PRIVACY_CAT_advertising":false,"PRIVACY_CAT_analytics":true}}' \
            'before the consent: hits 2 (held: consent awaited)' '] postData: ' 'quickstart finished'; do
  if ! grep -qF -- "$text" "$work/output"; then
    echo "run-quickstart: the tour did not print: $text" >&2
    exit 1
  fi
done
if grep -qF 'waiting_for_consent' "$work/output"; then
  echo "run-quickstart: a hit reached the collector with the consent placeholder unfilled" >&2
  exit 1
fi
echo "run-quickstart: passed"
