#pragma once
// Replaces a file of the node file system as a whole: the new content goes to
// a sibling temporary file, which is flushed and then renamed over the old
// one. A crash or power loss before the rename leaves the old file as it was,
// and so does a write the disk did not take (full, or over a size limit).
#include <FS.h>
#include <Stream.h>

class PortduinoMeshFS;

class AtomicFile : public Stream {
public:
  AtomicFile(PortduinoMeshFS& fs, const char* path);
  ~AtomicFile(); // an uncommitted temporary file is removed

  // Opens the temporary file for writing, creating missing directories.
  bool open();

  // The new content; writes are counted so commit() can tell whether all of
  // it reached the file.
  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buffer, size_t size) override;
  using Print::write;
  void flush() override { _f.flush(); }
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }

  // Flushes and renames the temporary file over the target; false (with the
  // target untouched) when the file is short of what was written or the
  // rename fails.
  bool commit();
  // Drops what was written; the target stays as it was.
  void discard();

private:
  PortduinoMeshFS& _fs;
  const char* _path;
  char _tmp[72];
  File _f;
  size_t _written;
  bool _pending;
};
