# Prints what a consumer built with a CMake toolchain file compiles with and runs under, one
# "name=value" a line: cmake -DTOOLCHAIN=<file> -P toolchain-info.cmake (see consumer-toolchain.sh).
include("${TOOLCHAIN}")
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "cxx=${CMAKE_CXX_COMPILER}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "emulator=${emulator}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "pkg_config_libdir=$ENV{PKG_CONFIG_LIBDIR}")
