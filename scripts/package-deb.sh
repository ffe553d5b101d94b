#!/usr/bin/env bash
# Builds the Debian packages of QVCore (the runtime library, libqvcore-dev, qvcore-tools) in a
# build directory of their own, for the prefix /usr, and puts them in an output directory.
# Usage: scripts/package-deb.sh [output dir]   (default: build/packages)
# Needs what scripts/install-deps.sh installs for the build (dpkg-shlibdeps comes with dpkg-dev).
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(mkdir -p "${1:-build/packages}" && cd "${1:-build/packages}" && pwd)"
build="build/package"
jobs="${QVCORE_PACKAGE_JOBS:-$(nproc)}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQVCORE_BUILD_TESTS=OFF -DQVCORE_BUILD_BENCH=OFF -DQVCORE_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" --parallel "$jobs" --target qvcore qvcore_tool >/dev/null
(cd "$build" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
