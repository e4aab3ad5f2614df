# The build-time texts: the firmware version (from project()), the source
# revision, the build time of the banner and the build date of the "ver" reply.
# They live in one generated .cpp behind build_info.h, rewritten only when a
# value changes, so a new revision recompiles that file alone.
#
# The build time is the commit's time, as reproducible builds take it:
# SOURCE_DATE_EPOCH when set, else the time of the checked-out commit, else
# (no git) the time of the first configure, kept until the tree is removed.
set(TESSRA_FIRMWARE_VERSION "v${PROJECT_VERSION}")
set(TESSRA_BUILD_DATE "14 Aug 2026" CACHE STRING "Build date text of the \"ver\" reply")

set(TESSRA_GIT_REVISION "unknown")
set(commit_epoch "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%h%n%ct --abbrev=12 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE head
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND head MATCHES "^([0-9a-f]+)\n([0-9]+)$")
    set(TESSRA_GIT_REVISION "${CMAKE_MATCH_1}")
    set(commit_epoch "${CMAKE_MATCH_2}")
    # A new commit or checkout re-runs configure, which picks up its revision.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute
        --git-path HEAD --git-path packed-refs --symbolic-full-name HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE paths
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      string(REPLACE "\n" ";" paths "${paths}")
      list(GET paths 0 head_file)
      list(GET paths 1 packed_refs)
      set(watch ${head_file} ${packed_refs})
      list(LENGTH paths n)
      if(n GREATER 2)
        list(GET paths 2 ref)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --path-format=absolute --git-path ${ref}
          WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE ref_file
          OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        list(APPEND watch ${ref_file})
      endif()
      foreach(f ${watch})
        if(EXISTS ${f})
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
        endif()
      endforeach()
    endif()
  endif()
endif()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(NOT epoch STREQUAL "" AND NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH must be seconds since 1970, not \"${epoch}\"")
endif()
if(epoch STREQUAL "")
  set(epoch "${commit_epoch}")
endif()
if(epoch STREQUAL "")
  if(NOT TESSRA_FIRST_CONFIGURE_EPOCH)
    string(TIMESTAMP now "%s" UTC)
    set(TESSRA_FIRST_CONFIGURE_EPOCH "${now}" CACHE INTERNAL "Build time of a tree without git")
  endif()
  set(epoch "${TESSRA_FIRST_CONFIGURE_EPOCH}")
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP TESSRA_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")

# configure_file rewrites its output only when the content changes.
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.cpp.in ${CMAKE_BINARY_DIR}/generated/build_info.cpp @ONLY)
add_library(tessra_buildinfo STATIC ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
target_include_directories(tessra_buildinfo PUBLIC ${CMAKE_BINARY_DIR}/generated)
