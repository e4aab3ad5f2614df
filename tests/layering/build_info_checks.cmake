# Configures a small project with the build texts and checks them: the time
# from SOURCE_DATE_EPOCH, the version from project(), a second configure that
# leaves the generated file alone (so nothing recompiles), the fallback of a
# tree without git, and a refused SOURCE_DATE_EPOCH.
#   cmake -DTESSRA_CMAKE_DIR=<cmake/> -DWORK=<dir> -P build_info_checks.cmake
file(REMOVE_RECURSE ${WORK})
set(failures)
foreach(f BuildInfo.cmake build_info.h.in build_info.cpp.in)
  configure_file(${TESSRA_CMAKE_DIR}/${f} ${WORK}/src/cmake/${f} COPYONLY)
endforeach()
file(WRITE ${WORK}/src/CMakeLists.txt "cmake_minimum_required(VERSION 3.20)
project(c VERSION 2.3.4 LANGUAGES CXX)
include(cmake/BuildInfo.cmake)\n")
set(generated_cpp generated/build_info.cpp)

# configure(tree [args...]): sets rc and text (the generated .cpp, or the output).
function(configure tree)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/src -B ${WORK}/${tree} ${ARGN}
    RESULT_VARIABLE r OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(rc ${r} PARENT_SCOPE)
  if(r EQUAL 0)
    file(READ ${WORK}/${tree}/${generated_cpp} t)
    set(text "${t}" PARENT_SCOPE)
  else()
    set(text "${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

function(expect what pattern)
  if(NOT text MATCHES "${pattern}")
    set(failures "${failures}\n${what}: expected \"${pattern}\" in: ${text}" PARENT_SCOPE)
  endif()
endfunction()

# 1700000000 is 2023-11-14 22:13:20 UTC (date -u -d @1700000000).
set(ENV{SOURCE_DATE_EPOCH} 1700000000)
configure(epoch)
expect(epoch "builtAt\\(\\) { return \"2023-11-14 22:13:20 UTC\"; }")
expect(version "firmwareVersion\\(\\) { return \"v2.3.4\"; }")
file(TIMESTAMP ${WORK}/epoch/${generated_cpp} before "%s")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
configure(epoch)
file(TIMESTAMP ${WORK}/epoch/${generated_cpp} after "%s")
if(NOT before STREQUAL after)
  set(failures "${failures}\nreconfigure: the generated file was rewritten with the same content")
endif()

# No git (its program fails): revision "unknown", a time of the right form
# that stays the same on the next configure.
unset(ENV{SOURCE_DATE_EPOCH})
configure(nogit -DGIT_EXECUTABLE=/bin/false)
expect(nogit_revision "revision\\(\\) { return \"unknown\"; }")
expect(nogit_time "builtAt\\(\\) { return \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] UTC\"; }")
set(first "${text}")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
configure(nogit -DGIT_EXECUTABLE=/bin/false)
if(NOT text STREQUAL first)
  set(failures "${failures}\nnogit: the build time moved between two configures")
endif()

set(ENV{SOURCE_DATE_EPOCH} "yesterday")
configure(bad_epoch)
if(rc EQUAL 0)
  set(failures "${failures}\nbad_epoch: configure passed")
endif()
expect(bad_epoch "SOURCE_DATE_EPOCH must be seconds since 1970")

file(REMOVE_RECURSE ${WORK})
if(failures)
  message(FATAL_ERROR "build info checks:${failures}")
endif()
