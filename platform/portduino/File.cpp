/*
 * Reads, writes and positions an open host file through C stdio. The stream operations first test
 * the handle, so a closed or empty File yields 0, -1 or false instead of reaching a null stream.
 * Reads and writes go through beforeRead and beforeWrite, which record the last direction in the
 * FileImpl and resynchronise the stream when it changes; seek and size consult that record too.
 */
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include "FS.h"
#include "FileImpl.h"

namespace fs {

size_t File::write(uint8_t c) { return write(&c, 1); }

size_t File::write(const uint8_t* buf, size_t size) {
  if (!*this || !buf || size == 0) return 0;
  _impl->beforeWrite();
  return fwrite(buf, 1, size, _impl->f);
}

int File::available() {
  if (!*this) return 0;
  // Comparing before subtracting makes a position beyond the end give 0 instead of a huge wrapped
  // value.
  size_t sz = size(), pos = position();
  if (pos >= sz) return 0;
  size_t left = sz - pos;
  return left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

int File::read() {
  if (!*this) return -1;
  _impl->beforeRead();
  int c = fgetc(_impl->f);
  return c == EOF ? -1 : c;
}

int File::peek() {
  if (!*this) return -1;
  _impl->beforeRead();
  int c = fgetc(_impl->f);
  if (c == EOF) return -1;
  ungetc(c, _impl->f);
  return c;
}

void File::flush() {
  if (!*this) return;
  fflush(_impl->f);
  // fflush only moves stdio's buffer to the kernel; fsync then asks the kernel to store it, so the
  // order matters.
  fsync(fileno(_impl->f));
}

size_t File::read(uint8_t* buf, size_t size) {
  if (!*this || !buf || size == 0) return 0;
  _impl->beforeRead();
  return fread(buf, 1, size, _impl->f);
}

// SeekEnd counts `pos` bytes back from the end.
bool File::seek(uint32_t pos, SeekMode mode) {
  if (!*this) return false;
  long target;
  switch (mode) {
  case SeekSet: target = static_cast<long>(pos); break;
  case SeekCur: target = static_cast<long>(position()) + static_cast<long>(pos); break;
  // With a size of 100, pos 10 gives 90, while pos 120 gives -20 and is refused below.
  case SeekEnd: target = static_cast<long>(size()) - static_cast<long>(pos); break;
  default: return false;
  }
  if (target < 0) return false;
  if (_impl->last == FileImpl::Last::Write) fflush(_impl->f);
  // The fseek below is itself the separator C requires between writing and reading, so the next
  // access in either direction needs no other.
  _impl->last = FileImpl::Last::None;
  return fseek(_impl->f, target, SEEK_SET) == 0;
}

size_t File::position() const {
  if (!*this) return 0;
  long p = ftell(_impl->f);
  return p < 0 ? 0 : static_cast<size_t>(p);
}

size_t File::size() const {
  if (!*this) return 0;
  // fstat sees only what has reached the kernel, so bytes still in stdio's buffer would be missing
  // from the size.
  if (_impl->last == FileImpl::Last::Write) fflush(_impl->f);
  struct stat st;
  if (fstat(fileno(_impl->f), &st) != 0) return 0;
  return static_cast<size_t>(st.st_size);
}

void File::close() {
  if (_impl) _impl->close();
}

const char* File::name() const { return _impl ? _impl->name.c_str() : ""; }

// Directories never open as files here.
bool File::isDirectory() const { return false; }

File::operator bool() const { return _impl && _impl->f; }

} // namespace fs
