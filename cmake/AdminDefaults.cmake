# Build-time defaults of the node's administrator password and bridge secret.
# An empty administrator password would let any key log in as administrator
# with an empty text, so both must be set (at most 15 characters each).
set(TESSRA_DEFAULT_ADMIN_PASSWORD "password" CACHE STRING "Default administrator password (1-15 characters)")
set(TESSRA_DEFAULT_BRIDGE_SECRET "tessra-bridge" CACHE STRING "Default packet bridge secret (1-15 characters)")
foreach(v TESSRA_DEFAULT_ADMIN_PASSWORD TESSRA_DEFAULT_BRIDGE_SECRET)
  string(LENGTH "${${v}}" len)
  if(len EQUAL 0 OR len GREATER 15)
    message(FATAL_ERROR "${v} must hold 1 to 15 characters")
  endif()
endforeach()
# Only the unit that fills in the defaults sees them.
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/helpers/NodePrefs.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  TESSRA_DEFAULT_ADMIN_PASSWORD="${TESSRA_DEFAULT_ADMIN_PASSWORD}"
  TESSRA_DEFAULT_BRIDGE_SECRET="${TESSRA_DEFAULT_BRIDGE_SECRET}")
