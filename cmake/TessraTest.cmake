# Test helpers; included only when TESSRA_TESTS is on, so GoogleTest is
# needed only then.
#
# Labels say what a test is, and the sanitizer runs of `make test` select by them:
#   unit     in one process, no real programs started
#   system   starts real processes (a hub, a node) and talks to them
#   threads  where background threads meet the main thread (run under ThreadSanitizer)
include(GoogleTest)
find_package(GTest REQUIRED)

set(TESSRA_TEST_LABEL "" CACHE STRING
  "Build and register only the tests with this label (empty: all)")

# Test code is built without optimisation whatever the build type: it compiles
# in half the time, and the code under test keeps the tree's flags.
set(TESSRA_TEST_COMPILE_OPTIONS -O0)

# Whether a test with these labels belongs to this tree (TESSRA_TEST_LABEL).
function(_tessra_test_wanted labels out)
  if(TESSRA_TEST_LABEL STREQUAL "" OR TESSRA_TEST_LABEL IN_LIST labels)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# tessra_unit_test(name SOURCES f... LIBS lib... [SYSTEM] [LABELS l...])
# One GoogleTest program in build/tests, each test case its own ctest entry,
# labelled `unit`, or `system` with SYSTEM (the program starts real processes).
function(tessra_unit_test name)
  cmake_parse_arguments(T "SYSTEM" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessra_unit_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(T_SYSTEM)
    set(labels system ${T_LABELS})
  else()
    set(labels unit ${T_LABELS})
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${TESSRA_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  _tessra_test_wanted("${labels}" wanted)
  if(NOT wanted)
    # Still a target, so the area's CMakeLists can set its properties.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT 60)
  # The discovery step flattens list-valued properties, so the labels are set
  # by a script that runs once the discovered tests are known.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

# tessra_system_test(name SCRIPT file.py [ARGS a...] [DEPENDS target...] [TIMEOUT s] [LABELS l...]
#                    [ENVIRONMENT VAR=value...])
# A Python test under tests/system, run by /usr/bin/python3 (Debian's; its
# modules come from scripts/bootstrap.sh) from the build directory. The script
# finds the programs through the environment:
#   TESSRA_BIN_DIR  the build's bin directory (tessra-repeater, zorvic-ether)
#   TESSRA_LIB_DIR  the build's lib directory (libzorvic-sx1262.so)
# ENVIRONMENT adds variables of its own (e.g. TESSRA_VIRTUAL_TIME=<seed>: the
# harness's hubs run virtual time).
# ARGS are passed on the command line after the script. DEPENDS names the
# targets the script runs (checked to exist at configure). Labelled `system`;
# TIMEOUT defaults to 60 s and is also the test's cost, so that on a first run
# (no timings yet) ctest starts the long ones first. Exit status 77 marks the
# test skipped.
function(tessra_system_test name)
  cmake_parse_arguments(S "" "SCRIPT;TIMEOUT" "ARGS;DEPENDS;LABELS;ENVIRONMENT" ${ARGN})
  if(S_UNPARSED_ARGUMENTS OR NOT S_SCRIPT)
    message(FATAL_ERROR "tessra_system_test(${name}): needs SCRIPT file.py; unknown: ${S_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(script ${S_SCRIPT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${script})
    message(FATAL_ERROR "tessra_system_test(${name}): no script ${script}")
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 60)
  endif()
  foreach(t ${S_DEPENDS})
    if(NOT TARGET ${t})
      message(FATAL_ERROR "tessra_system_test(${name}): DEPENDS names ${t}, which is no target")
    endif()
  endforeach()
  set(labels system ${S_LABELS})
  _tessra_test_wanted("${labels}" wanted)
  if(NOT wanted)
    return()
  endif()
  set(env TESSRA_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY} TESSRA_LIB_DIR=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}
    PYTHONDONTWRITEBYTECODE=1 ${S_ENVIRONMENT})
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${script} ${S_ARGS}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    TIMEOUT ${S_TIMEOUT}
    COST ${S_TIMEOUT}
    SKIP_RETURN_CODE 77
    ENVIRONMENT "${env}")
endfunction()
