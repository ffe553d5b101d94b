# Cross-building for 32-bit ARM Linux (Debian's armhf) with Debian's cross compiler,
# g++-arm-linux-gnueabihf, and the target's -dev packages installed beside the host's through
# multiarch (libcurl4-openssl-dev:armhf and the like: headers under /usr/include, libraries and
# pkg-config files under /usr/lib/arm-linux-gnueabihf). scripts/install-cross-deps.sh installs them;
# scripts/cross-test.sh builds the library and the suite and runs it:
#   cmake --preset armhf && cmake --build --preset armhf -j6 && ctest --preset armhf
# Programs of the target (the tests, gtest_discover_tests's listing, the install checks'
# consumers) run under qemu-user; the helper programs that tests start (python3, ip, nginx,
# dbus-daemon) are the host's and run natively.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# GCC's notes that parameter passing changed in GCC 7.1 concern code mixed with objects of GCC 6
# and older, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# CMake looks for libraries and packages in lib/<CMAKE_LIBRARY_ARCHITECTURE> first, so it finds
# the target's and never the host's (lib/x86_64-linux-gnu); pkg-config is told the same.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")

# The target's loader and libraries are Debian's multiarch ones, at the paths the programs name
# (/lib/ld-linux-*.so, /usr/lib/arm-linux-gnueabihf), so qemu needs no -L prefix. A program of
# the target that a test starts is handed to the same qemu by binfmt_misc.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
