#!/usr/bin/env bash
# Installs the library of a build into a temporary prefix, builds examples/glib-host against the
# installed package (the main queue inside a GLib main loop) and runs it against a loopback
# collector: the hit must reach the collector and its answer come back as
# "QVNotification: HTTP Response".
# Usage: scripts/run-glib-example.sh [build dir]   (default: build/default, which run-tests.sh makes)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
work="$(mktemp -d)"
collector=""
cleanup() {
  if [ -n "$collector" ]; then kill "$collector" 2>/dev/null || true; wait "$collector" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S examples/glib-host -B "$work/glib-host" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/glib-host" >/dev/null

# The collector: Python's http.server on 127.0.0.1, port chosen by the system. Debian's python3,
# by its full path (another python3 may come first on PATH).
/usr/bin/python3 scripts/loopback-collector.py "$work/port" "$work/requests" &
collector=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
if [ ! -s "$work/port" ]; then
  echo "run-glib-example: the collector did not start" >&2
  exit 1
fi
url="http://127.0.0.1:$(cat "$work/port")/hit"

# The core counts the network as reachable when a default route goes through an interface that is
# up; a machine without one (a loopback-only container) would hold the hit for ever.
online=()
if [ -z "$(ip route show default 2>/dev/null)" ] && [ -z "$(ip -6 route show default 2>/dev/null)" ]; then
  echo "run-glib-example: no default route here: the example runs with --assume-online"
  online=(--assume-online)
fi

libdirs="$work/prefix/lib:$work/prefix/lib64:$work/prefix/lib/x86_64-linux-gnu"
# The example bounds itself (--timeout); timeout(1) is the bound on the bound.
status=0
LD_LIBRARY_PATH="$libdirs" timeout 60 "$work/glib-host/glib-host" "$url" --library "$work/Library" --timeout 15 \
  "${online[@]}" 2>&1 | tee "$work/output" || status=$?
if [ "$status" -ne 0 ]; then
  echo "run-glib-example: the example exited with status $status" >&2
  exit 1
fi
if ! grep -qxF -- "glib-host: answered: ok" "$work/output"; then
  echo "run-glib-example: the example did not print the collector's answer" >&2
  exit 1
fi
if ! grep -q -- "^POST /hit event=start&host=glib&pid=" "$work/requests"; then
  echo "run-glib-example: the collector did not receive the hit" >&2
  cat "$work/requests" >&2 || true
  exit 1
fi
echo "run-glib-example: passed"
