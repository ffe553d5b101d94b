# Cross-building for 64-bit ARM Linux (Debian's arm64) with Debian's cross compiler,
# g++-aarch64-linux-gnu, and the target's -dev packages installed beside the host's through
# multiarch (libcurl4-openssl-dev:arm64 and the like: headers under /usr/include, libraries and
# pkg-config files under /usr/lib/aarch64-linux-gnu). scripts/install-cross-deps.sh installs them;
# scripts/cross-test.sh builds the library and the suite and runs it:
#   cmake --preset aarch64 && cmake --build --preset aarch64 -j6 && ctest --preset aarch64
# Programs of the target (the tests, gtest_discover_tests's listing, the install checks'
# consumers) run under qemu-user; the helper programs that tests start (python3, ip, nginx,
# dbus-daemon) are the host's and run natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# CMake looks for libraries and packages in lib/<CMAKE_LIBRARY_ARCHITECTURE> first, so it finds
# the target's and never the host's (lib/x86_64-linux-gnu); pkg-config is told the same.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# The target's loader and libraries are Debian's multiarch ones, at the paths the programs name
# (/lib/ld-linux-*.so, /usr/lib/aarch64-linux-gnu), so qemu needs no -L prefix. A program of
# the target that a test starts is handed to the same qemu by binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
