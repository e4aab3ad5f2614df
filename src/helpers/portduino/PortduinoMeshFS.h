#pragma once
// The node file system: the framework's virtual file system at its mount
// point, with parent directories made on demand and a way to erase it all.
#include <FS.h>

class PortduinoMeshFS : public fs::FS {
public:
  PortduinoMeshFS();

  // Adopts the framework's mount point; false (and logged) when it has none.
  bool begin();
  // The host directory at the root, or null when nothing is mounted.
  const char* root() const;
  using fs::FS::open;
  // With `create`, an absolute path and a mode other than read, the missing
  // parent directories are made first.
  File open(const char* path, const char* mode, bool create);
  // Removes everything below the root, keeping the root; false when there is
  // no root or an entry could not be removed.
  bool format();
};

extern PortduinoMeshFS MeshFS;
