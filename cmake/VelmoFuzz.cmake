# The fuzz targets (fuzz/) where clang with libFuzzer is found: built as a project of
# their own by clang (AddressSanitizer, UndefinedBehaviorSanitizer), and each target's
# corpus replayed as a unit test (every kept input once, no new fuzzing).
option(VELMO_BUILD_FUZZ "Build the fuzz targets and replay their corpora where clang is found" ON)

set(VELMO_FUZZ_TARGETS answer string_stream saved_queue edit_link defaults_file cache_list)

function(velmo_add_fuzz)
  find_program(VELMO_FUZZ_CXX NAMES clang++ clang++-14)
  find_program(VELMO_FUZZ_CC NAMES clang clang-14)
  if(NOT VELMO_FUZZ_CXX OR NOT VELMO_FUZZ_CC)
    message(STATUS "Fuzz targets: no clang, left out")
    return()
  endif()
  # libFuzzer and the sanitizers' run-time libraries come in a package of their own.
  set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/probe.cpp
       "#include <cstddef>\n#include <cstdint>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(
    COMMAND ${VELMO_FUZZ_CXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
    WORKING_DIRECTORY ${probe_dir} RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT probe_result EQUAL 0)
    message(STATUS "Fuzz targets: ${VELMO_FUZZ_CXX} cannot link libFuzzer, left out")
    return()
  endif()
  message(STATUS "Fuzz targets: built with ${VELMO_FUZZ_CXX}")

  include(ExternalProject)
  set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
  set(binaries)
  foreach(t IN LISTS VELMO_FUZZ_TARGETS)
    list(APPEND binaries ${fuzz_dir}/${t}_fuzz)
  endforeach()
  ExternalProject_Add(velmo_fuzz
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/fuzz
    BINARY_DIR ${fuzz_dir}
    CMAKE_ARGS -DCMAKE_C_COMPILER=${VELMO_FUZZ_CC} -DCMAKE_CXX_COMPILER=${VELMO_FUZZ_CXX}
               -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMO_SOURCE_DIR=${CMAKE_SOURCE_DIR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${binaries})

  foreach(t IN LISTS VELMO_FUZZ_TARGETS)
    add_test(NAME fuzz_replay_${t}
             COMMAND ${fuzz_dir}/${t}_fuzz -runs=0 -timeout=10 -rss_limit_mb=2048
                     ${CMAKE_SOURCE_DIR}/fuzz/corpus/${t})
    set_tests_properties(fuzz_replay_${t} PROPERTIES LABELS "unit;fuzz" TIMEOUT 300)
  endforeach()
endfunction()

if(VELMO_BUILD_FUZZ AND VELMO_BUILD_TESTS)
  velmo_add_fuzz()
endif()
