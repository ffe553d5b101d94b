#!/usr/bin/env bash
# Installs, from Debian packages, what cross-building QVCore for ARM and running its suite under
# qemu-user needs: the cross compiler, the target's -dev packages (Debian multiarch, co-installed
# beside the host's under /usr/lib/<triplet>), qemu-user-static, and a binfmt_misc entry so that
# a test that runs a program of the target (the qvcore tool, /proc/self/exe) runs it under qemu.
# Safe to run again: it only installs what is missing, and says what that is.
#
# Usage: scripts/install-cross-deps.sh aarch64|armhf...   (default: both)
# The host's own build packages and the helper programs the tests start (python3, ip, nginx,
# dbus-daemon: host programs, run natively) come from scripts/install-deps.sh.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# What the library, the suite and the install checks link, for the target. nlohmann-json3-dev
# and googletest's sources are architecture-independent: the host's serve every target.
target_libraries=(
  libcurl4-openssl-dev libsqlite3-dev libssl-dev libicu-dev libsystemd-dev
  libplist-dev libgtest-dev libgmock-dev libcpp-httplib-dev
)

if [ $# -eq 0 ]; then set -- aarch64 armhf; fi
packages=(qemu-user-static nlohmann-json3-dev cmake pkg-config)
architectures=()
for target in "$@"; do
  case "$target" in
    aarch64) dpkg_arch=arm64 triplet=aarch64-linux-gnu qemu=aarch64 ;;
    armhf)   dpkg_arch=armhf triplet=arm-linux-gnueabihf qemu=arm ;;
    *) echo "install-cross-deps: unknown target $target (aarch64, armhf)" >&2; exit 2 ;;
  esac
  architectures+=("$dpkg_arch")
  packages+=("g++-$triplet")
  for p in "${target_libraries[@]}"; do packages+=("$p:$dpkg_arch"); done
done

update=false
for a in "${architectures[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "install-cross-deps: adding the $a architecture to dpkg"
    $SUDO dpkg --add-architecture "$a"
    update=true
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-cross-deps: installing ${missing[*]}"
  update=true
fi
if [ "$update" = true ]; then
  # Another apt run on the machine holds the lock for a while; wait for it rather than fail.
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -qq
fi
if [ ${#missing[@]} -ne 0 ]; then
  $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-cross-deps: all ${#packages[@]} packages present"
fi

# binfmt_misc: where the machine runs no systemd-binfmt, mount it and register the entries that
# qemu-user-static ships (flag F: the interpreter is opened now, so it also serves in other mount
# namespaces). Without it the suite still runs under the emulator, but the tests that start a
# program of the target cannot.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  $SUDO mount binfmt_misc -t binfmt_misc "$binfmt" 2>/dev/null || true
fi
for target in "$@"; do
  case "$target" in
    aarch64) qemu=aarch64 ;;
    armhf)   qemu=arm ;;
  esac
  if [ -e "$binfmt/qemu-$qemu" ]; then continue; fi
  conf="/usr/lib/binfmt.d/qemu-$qemu.conf"
  if $SUDO test -w "$binfmt/register" && [ -r "$conf" ]; then
    grep -v '^#' "$conf" | $SUDO tee "$binfmt/register" >/dev/null
    echo "install-cross-deps: registered qemu-$qemu with binfmt_misc"
  else
    echo "install-cross-deps: binfmt_misc unavailable: programs of the target run only through the emulator" >&2
  fi
done
echo "install-cross-deps: done"
