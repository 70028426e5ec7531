# velmo_add_gtest(NAME [GUI] SOURCES a.cpp b.cpp LIBS lib... LABELS unit|service|fuse|gui|process
#                 [TIMEOUT seconds] [ENVIRONMENT VAR=value...])
#
# Every test also carries the label of its room, the top-level folder it is declared
# under (platform, client, drive, ...), so that `ctest -L drive` runs the drive's tests,
# parameterised suites included, whatever prefix their names carry.
#
# Every test executable links the shared test main (platform/tests/test_main.cpp), which
# gives each test process a private home, XDG folders, runtime folder and machine folder,
# so no test ever touches the real user's settings and tests run in parallel.
include(GoogleTest)

# The room of the current source folder: its first folder below the project's.
function(velmo_room_of_current_dir out)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" room "${relative}")
  set(${out} ${room} PARENT_SCOPE)
endfunction()

# Adds the room's label to the tests that add_test declared in the current folder (the
# benchmarks' smoke runs and the like); call it at the end of the folder's list file.
function(velmo_label_room_tests)
  velmo_room_of_current_dir(room)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    set_property(TEST ${t} APPEND PROPERTY LABELS ${room})
  endforeach()
endfunction()

function(velmo_add_gtest name)
  cmake_parse_arguments(A "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  velmo_room_of_current_dir(room)
  list(APPEND A_LABELS ${room})
  add_executable(${name} ${A_SOURCES})
  set(main velmo_test_main)
  if(A_GUI)
    set(main velmo_test_main_gui)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} ${main} GTest::gtest GTest::gmock)
  # A sanitizer build's leak check skips what libfuse keeps on purpose (cmake/lsan.supp).
  if(VELMO_SANITIZE)
    list(APPEND A_ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp"
         "UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  # The discovery script flattens list-valued properties to their first item. A test's own
  # environment variables are therefore set by env(1) in front of the test executable,
  # and the labels by a file of their own that ctest reads after the discovered tests.
  if(A_ENVIRONMENT)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR /usr/bin/env ${A_ENVIRONMENT})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${A_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()
