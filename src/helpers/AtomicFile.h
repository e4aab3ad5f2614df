#pragma once
// Replaces a file of the node file system as a whole: the new content goes to
// a sibling temporary file, which is flushed and then renamed over the old
// one. A crash or power loss before the rename leaves the old file as it was.
#include <FS.h>

class PortduinoMeshFS;

class AtomicFile {
public:
  AtomicFile(PortduinoMeshFS& fs, const char* path);
  ~AtomicFile(); // an uncommitted temporary file is removed

  // Opens the temporary file for writing, creating missing directories.
  bool open();
  File& file() { return _f; }
  // Flushes and renames the temporary file over the target; false (with the
  // target untouched) when that fails.
  bool commit();
  // Drops what was written; the target stays as it was.
  void discard();

private:
  PortduinoMeshFS& _fs;
  const char* _path;
  char _tmp[72];
  File _f;
  bool _pending;
};
