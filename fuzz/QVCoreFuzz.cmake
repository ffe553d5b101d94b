# libFuzzer targets for the decoders of outside data, one program per fuzz/<name>.cpp, with a
# small seed corpus in fuzz/corpus/<name>/. They need clang; for example:
#   CXX=clang++ cmake -B build/fuzz -DQVCORE_BUILD_FUZZ=ON -DQVCORE_SANITIZE=address -DBUILD_SHARED_LIBS=OFF
#   cmake --build build/fuzz -j4 && build/fuzz/qvcore_fuzz_keyed_unarchiver -max_total_time=300 fuzz/corpus/keyed_unarchiver
option(QVCORE_BUILD_FUZZ "Build the libFuzzer targets under fuzz/ (clang only)" OFF)
if(QVCORE_BUILD_FUZZ)
  target_compile_options(qvcore PRIVATE -fsanitize=fuzzer-no-link)
  file(GLOB QV_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*.cpp)
  foreach(source ${QV_FUZZ_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(qvcore_fuzz_${name} ${source})
    target_compile_options(qvcore_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(qvcore_fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(qvcore_fuzz_${name} PRIVATE qvcore)
  endforeach()
endif()
