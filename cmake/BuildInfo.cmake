# The three build-time strings of the banner: version, source revision, build time (UTC).
set(TESSRA_FIRMWARE_VERSION "v1.17.1" CACHE STRING "Firmware version text")
find_package(Git QUIET)
set(TESSRA_GIT_REVISION "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rev
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(TESSRA_GIT_REVISION "${rev}")
  endif()
endif()
string(TIMESTAMP TESSRA_BUILD_TIME "%Y-%m-%d %H:%M:%S UTC" UTC)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
add_library(tessra_buildinfo INTERFACE)
target_include_directories(tessra_buildinfo INTERFACE ${CMAKE_BINARY_DIR}/generated)
