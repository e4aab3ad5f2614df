# The admin client's logic, without its entry and station: built into
# tessra-admin and into its unit tests (paths from the source root).
set(ADMIN_CLIENT_SOURCES
  examples/admin_client/AdminApp.cpp
  examples/admin_client/AdminMesh.cpp
  examples/admin_client/AdminOptions.cpp
  examples/admin_client/AdminProtocol.cpp
  examples/admin_client/AdminSession.cpp
  examples/admin_client/JsonLine.cpp
  examples/admin_client/Password.cpp
  examples/admin_client/StateDir.cpp)
list(TRANSFORM ADMIN_CLIENT_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/)
