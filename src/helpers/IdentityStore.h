#pragma once
// Node identities kept as files "<dir>/<name>.id" in the node file system.
#include <Identity.h>

class PortduinoMeshFS;

class IdentityStore {
public:
  static constexpr int MAX_PATH_LEN = 39;

  IdentityStore(PortduinoMeshFS& fs, const char* dir) : _fs(&fs), _dir(dir) {}

  // False when the file is missing or shorter than a whole identity.
  bool load(const char* name, mesh::LocalIdentity& id);
  // False only when the file cannot be opened; the previous file stays
  // whole until the new one is complete.
  bool save(const char* name, const mesh::LocalIdentity& id);

private:
  bool makePath(char* path, size_t size, const char* name) const;

  PortduinoMeshFS* _fs;
  const char* _dir;
};
