# libFuzzer targets for the decoders of outside data, one program per fuzz/<name>.cpp, each with
# a small seed corpus in fuzz/corpus/<name>/ that also holds the inputs of past findings. They
# need clang (libFuzzer comes with its runtime); the `fuzz` preset builds them with
# AddressSanitizer and UndefinedBehaviorSanitizer, and scripts/run-fuzz.sh runs each one for a
# bounded time:
#   cmake --preset fuzz && cmake --build --preset fuzz -j4
#   build/fuzz/fuzz/qvcore_fuzz_json -max_total_time=300 fuzz/corpus/json
option(QVCORE_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(QVCORE_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QVCORE_BUILD_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++")
  endif()
  # Coverage feedback must reach the library's code, which is compiled once, in qvcore_objects;
  # flags set on the libraries made of those objects would reach none of it.
  target_compile_options(qvcore_objects PRIVATE -fsanitize=fuzzer-no-link)
  file(GLOB QV_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source ${QV_FUZZ_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(qvcore_fuzz_${name} ${source})
    set_target_properties(qvcore_fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    target_compile_options(qvcore_fuzz_${name} PRIVATE -fsanitize=fuzzer -Wall -Wextra)
    target_link_options(qvcore_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    # The internal library: every symbol reachable, so a target may drive internals too.
    target_link_libraries(qvcore_fuzz_${name} PRIVATE qvcore_internal)
  endforeach()
endif()
