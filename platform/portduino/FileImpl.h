#pragma once
// An open host file behind fs::File (internal to the framework).
#include <cstdio>
#include <string>

namespace fs {

class FileImpl {
public:
  FileImpl(FILE* f, std::string name, bool append) : f(f), name(std::move(name)), append(append) {}
  ~FileImpl() { close(); }
  FileImpl(const FileImpl&) = delete;
  FileImpl& operator=(const FileImpl&) = delete;

  void close() {
    if (f) fclose(f);
    f = nullptr;
  }
  // C streams need a flush or a seek between writing and reading.
  void beforeRead() {
    if (last == Last::Write) fflush(f);
    last = Last::Read;
  }
  void beforeWrite() {
    if (last == Last::Read) fseek(f, 0, SEEK_CUR);
    last = Last::Write;
  }

  enum class Last { None, Read, Write };
  FILE* f;
  std::string name;
  bool append;
  Last last = Last::None;
};

} // namespace fs
