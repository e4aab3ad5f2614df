/*
 * Ties the node's file system to the directory Portduino mounted, creates missing parent
 * directories on request and erases the tree.
 */
#include "PortduinoMeshFS.h"

#include <ftw.h>

#include <cstdio>
#include <string>

#include <Arduino.h>

PortduinoMeshFS MeshFS;

PortduinoMeshFS::PortduinoMeshFS() : fs::FS(std::make_shared<fs::FSImpl>()) {}

bool PortduinoMeshFS::begin() {
  const char* mp = portduinoVFS ? portduinoVFS->mountpoint() : nullptr;
  if (!mp) {
    portduinoLog("MeshFS: Portduino has mounted no file system");
    return false;
  }
  mountpoint(mp);
  return true;
}

const char* PortduinoMeshFS::root() const {
  // Until begin() has adopted a mount point, fall back to the framework's.
  const char* mp = mountpoint();
  if (mp) return mp;
  return portduinoVFS ? portduinoVFS->mountpoint() : nullptr;
}

File PortduinoMeshFS::open(const char* path, const char* mode, bool create) {
  if (create && path && path[0] == '/' && mode && mode[0] != 'r') {
    std::string p(path);
    // The search starts after the leading slash, so "/a/b/c" makes "/a", then "/a/b", and leaves
    // "c" to the open.
    for (size_t i = p.find('/', 1); i != std::string::npos; i = p.find('/', i + 1)) {
      std::string dir = p.substr(0, i);
      if (!exists(dir.c_str())) mkdir(dir.c_str());
    }
  }
  return fs::FS::open(path, mode);
}

namespace {

bool s_removeFailed;

int removeEntry(const char* path, const struct stat*, int, struct FTW* ftw) {
  if (ftw->level == 0) return 0; // the root stays
  if (::remove(path) != 0) {
    portduinoLog("MeshFS: cannot remove %s", path);
    s_removeFailed = true;
    return 1;
  }
  return 0;
}

} // namespace

bool PortduinoMeshFS::format() {
  const char* r = root();
  if (!r) return false;
  s_removeFailed = false;
  // FTW_DEPTH visits a directory after its contents, so it is empty when removed; FTW_PHYS keeps
  // the walk from following symbolic links out of the tree.
  int rc = nftw(r, removeEntry, 16, FTW_DEPTH | FTW_PHYS);
  return rc == 0 && !s_removeFailed;
}
