// The framed console's command hook: a framed request runs like a console
// line. A program object, since SimConsole only looks for it weakly.
#include <SimConsole.h>

#include "MyMesh.h"

extern MyMesh the_mesh;

bool simConsoleCommand(const char* line, char* reply) {
  // handleCommand may edit the line in place; SimConsole's buffer is ours
  // for the duration of the call.
  the_mesh.handleCommand(0, const_cast<char*>(line), reply);
  return true;
}
