#pragma once
// The virtual file system: node paths ("/prefs.json") map to files below a
// host directory, the mount point. Paths that would leave the mount point
// (through "..", for instance) are refused, never opened.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Stream.h"

#define FILE_READ "r"
#define FILE_WRITE "w"
#define FILE_APPEND "a"

namespace fs {

enum SeekMode { SeekSet = 0, SeekCur = 1, SeekEnd = 2 };

class FileImpl;

// An open file, or an invalid handle when opening failed (test with `if (f)`).
// Copies share the same open file.
class File final : public Stream {
public:
  File() = default;
  explicit File(std::shared_ptr<FileImpl> impl) : _impl(std::move(impl)) {}

  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buf, size_t size) override;
  int available() override;
  int read() override;
  int peek() override;
  void flush() override; // down to the disk
  size_t read(uint8_t* buf, size_t size);
  size_t readBytes(uint8_t* buffer, size_t length) override { return read(buffer, length); }
  bool seek(uint32_t pos, SeekMode mode = SeekSet);
  size_t position() const;
  size_t size() const;
  void close();
  const char* name() const; // node path
  bool isDirectory() const;
  explicit operator bool() const;

  using Print::write;

private:
  std::shared_ptr<FileImpl> _impl;
};

// Maps node paths below a mount point on the host.
class FSImpl {
public:
  FSImpl() = default;
  explicit FSImpl(std::string mountpoint) : _mount(std::move(mountpoint)) {}
  virtual ~FSImpl() = default;

  void mountpoint(const char* mp) { _mount = mp ? mp : ""; }
  const char* mountpoint() const { return _mount.empty() ? nullptr : _mount.c_str(); }

  // Host path of a node path, or false when there is no mount point or the
  // path would leave it.
  bool hostPath(const char* path, std::string& out) const;

  virtual File open(const char* path, const char* mode);
  virtual bool exists(const char* path);
  virtual bool remove(const char* path);
  virtual bool rename(const char* from, const char* to);
  virtual bool mkdir(const char* path);
  virtual bool rmdir(const char* path);

private:
  std::string _mount;
};

typedef std::shared_ptr<FSImpl> FSImplPtr;

class FS {
public:
  explicit FS(FSImplPtr impl) : _impl(std::move(impl)) {}

  File open(const char* path, const char* mode = FILE_READ) { return _impl->open(path, mode); }
  bool exists(const char* path) { return _impl->exists(path); }
  bool remove(const char* path) { return _impl->remove(path); }
  // Replaces `to` atomically when it exists.
  bool rename(const char* from, const char* to) { return _impl->rename(from, to); }
  bool mkdir(const char* path) { return _impl->mkdir(path); }
  bool rmdir(const char* path) { return _impl->rmdir(path); }

  void mountpoint(const char* mp) { _impl->mountpoint(mp); }
  const char* mountpoint() const { return _impl->mountpoint(); }

protected:
  FSImplPtr _impl;
};

} // namespace fs

using fs::File;
using fs::FS;

// The framework's virtual file system, mounted at the root chosen at start-up.
extern fs::FSImplPtr portduinoVFS;
