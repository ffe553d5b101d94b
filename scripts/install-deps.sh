#!/usr/bin/env bash
# Installs, from Debian packages, what building and testing QVCore needs.
# Usage: scripts/install-deps.sh [build] [test]
#   build   what the library and the qvcore program need (the demo: scripts/run-demo.sh)
#   test    what the test suites, benchmarks, fuzz targets and examples need on top
# With no argument it installs both sets, as it always did.
# Safe to run again: it only installs what is missing, and says what that is; apt's own output
# is kept quiet (shown only when it fails).
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev      # HTTP client
  nlohmann-json3-dev        # JSON values
  libsqlite3-dev            # persistent settings
  libssl-dev                # MD5 / SHA-256 (libcrypto); TLS settings of the HTTP client and the demo's TLS collector (libssl)
  libicu-dev                # regular expressions, number reading, Unicode categories
  libsystemd-dev            # sd-bus, sd-journal, app-specific machine id
  libcpp-httplib-dev        # loopback HTTP server for tests and the demo
)
test_packages=(
  libplist-dev              # tests' and benchmarks' independent reader and writer of binary property lists
  libgtest-dev libgmock-dev # tests
  libbenchmark-dev          # benchmarks
  clang libclang-rt-14-dev  # libFuzzer for the fuzz targets (fuzz/, QVCORE_BUILD_FUZZ); the headers' clang++ check
  libboost-dev              # Boost.Signals2, the benchmarks' point of comparison
  python3                   # independent plist reader used by a test
  iproute2                  # network namespaces for connectivity tests
  dbus-daemon               # private system-like bus for the Bluetooth and life-cycle tests
  python3-dbus python3-gi   # the tests' fake BlueZ and logind (run with /usr/bin/python3)
  libglib2.0-dev            # examples/glib-host: the main queue inside a GLib main loop
  nginx                     # a real server for the tests of conditional answers and redirects
)

sets=("$@")
if [ ${#sets[@]} -eq 0 ]; then sets=(build test); fi
packages=()
for set in "${sets[@]}"; do
  case "$set" in
    build) packages+=("${build_packages[@]}") ;;
    test) packages+=("${test_packages[@]}") ;;
    *) echo "install-deps: unknown set '$set' (build, test)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present (${sets[*]})"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
log="$(mktemp -t qvcore-apt.XXXXXX.log)"
if ! { $SUDO apt-get update -qq && $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "install-deps: apt-get failed; its full output is in $log" >&2
  exit 1
fi
rm -f "$log"
echo "install-deps: done"
