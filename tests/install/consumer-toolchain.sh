# Sourced by the install checks and the example scripts, so that a consumer is built for the
# library's own target and run there: with the toolchain file that QVCORE_TOOLCHAIN_FILE names
# (the cross builds set it for their install checks), or else the one the build directory given
# as $1 was configured with; none for a native build.
# Sets consumer_cmake_args (for cmake -S), consumer_cxx (for a plain compile), consumer_run (the
# emulator that runs a program of the target, empty when native) and exports PKG_CONFIG_LIBDIR
# for the target's pkg-config files.
consumer_cmake_args=()
consumer_cxx="c++"
consumer_run=()
qv_toolchain="${QVCORE_TOOLCHAIN_FILE:-}"
if [ -z "$qv_toolchain" ] && [ -n "${1:-}" ] && [ -f "$1/CMakeCache.txt" ]; then
  qv_toolchain="$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$1/CMakeCache.txt")"
fi
if [ -n "$qv_toolchain" ]; then
  consumer_cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$qv_toolchain")
  qv_info="$(cmake -DTOOLCHAIN="$qv_toolchain" -P "$(dirname "${BASH_SOURCE[0]}")/toolchain-info.cmake")"
  consumer_cxx="$(sed -n 's/^cxx=//p' <<<"$qv_info")"
  read -r -a consumer_run <<<"$(sed -n 's/^emulator=//p' <<<"$qv_info")"
  qv_libdir="$(sed -n 's/^pkg_config_libdir=//p' <<<"$qv_info")"
  if [ -n "$qv_libdir" ]; then export PKG_CONFIG_LIBDIR="$qv_libdir"; fi
  echo "consumers are built with $qv_toolchain${consumer_run[*]:+ and run under ${consumer_run[*]}}"
fi
