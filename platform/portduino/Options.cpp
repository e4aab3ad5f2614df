#include <cstring>

#include "Portduino.h"

namespace portduino {

const char* const USAGE = "usage: [-d DIR | --fsdir DIR | --fsdir=DIR] [-e | --erase]";

bool parseOptions(int argc, char** argv, Options& opts, std::string& err) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    const char* value = nullptr;
    if (strcmp(a, "-e") == 0 || strcmp(a, "--erase") == 0) {
      opts.erase = true;
      continue;
    }
    if (strcmp(a, "-d") == 0 || strcmp(a, "--fsdir") == 0) {
      if (i + 1 >= argc) {
        err = std::string("option ") + a + " needs a directory";
        return false;
      }
      value = argv[++i];
    } else if (strncmp(a, "--fsdir=", 8) == 0) {
      value = a + 8;
    } else {
      err = std::string("unknown option ") + a;
      return false;
    }
    // An empty directory usually means an unset shell variable: refuse it
    // rather than fall back to another root.
    if (!*value) {
      err = "the file-system directory is empty";
      return false;
    }
    opts.fsdir = value;
  }
  return true;
}

} // namespace portduino
