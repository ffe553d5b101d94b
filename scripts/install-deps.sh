#!/usr/bin/env bash
# Installs, from Debian packages, everything that building and testing QVCore needs.
# Safe to run again: it only installs what is missing, and says what that is.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev      # HTTP client
  nlohmann-json3-dev        # JSON values
  libsqlite3-dev            # persistent settings
  libssl-dev                # MD5 / SHA-256 (libcrypto); TLS settings of the HTTP client and the tests' TLS server (libssl)
  libicu-dev                # regular expressions, number reading, Unicode categories
  libplist-dev              # tests' and benchmarks' independent reader and writer of binary property lists
  libsystemd-dev            # sd-bus, app-specific machine id
  libcpp-httplib-dev        # loopback HTTP server for tests and the demo
  libgtest-dev libgmock-dev # tests
  libbenchmark-dev          # benchmarks
  clang libclang-rt-14-dev  # libFuzzer for the fuzz targets (fuzz/, QVCORE_BUILD_FUZZ)
  libboost-dev              # Boost.Signals2, the benchmarks' point of comparison
  python3                   # independent plist reader used by a test
  iproute2                  # network namespaces for connectivity tests
  dbus-daemon               # private system-like bus for the Bluetooth tests
  python3-dbus python3-gi   # the tests' fake BlueZ (run with /usr/bin/python3)
  libglib2.0-dev            # examples/glib-host: the main queue inside a GLib main loop
  nginx                     # a real server for the tests of conditional answers and redirects
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
