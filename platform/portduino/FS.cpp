/*
 * Carries out file operations on node paths by turning each path into a host path below the mount
 * point. Every operation goes through hostPath first, so all of them fail until a mount point is
 * set and for paths it refuses. Opening also translates the mode string into descriptor flags and
 * wraps the resulting stream in a shared FileImpl. Failures come back as false or an invalid File.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FS.h"
#include "FileImpl.h"

// Starts without a mount point, so it opens nothing until one is given.
fs::FSImplPtr portduinoVFS = std::make_shared<fs::FSImpl>();

namespace fs {

namespace {

// True when every component of an absolute node path is empty or ".": the
// path names the mount point itself.
bool isRootPath(const char* path) {
  for (const char* p = path; *p; p++) {
    if (*p == '/') continue;
    // A dot counts only as a whole component: "/./" is the root, "/.a" is not.
    if (*p == '.' && (p[1] == '/' || p[1] == '\0')) continue;
    return false;
  }
  return true;
}

struct OpenMode {
  int flags;
  const char* stdio;
  bool append;
};

bool parseMode(const char* mode, OpenMode& m) {
  if (!mode) return false;
  std::string s;
  // Dropping each 'b' makes "rb+" and "r+b" both parse as "r+".
  for (const char* p = mode; *p; p++)
    if (*p != 'b') s += *p; // binary and text are the same here
  if (s == "r") m = {O_RDONLY, "r", false};
  else if (s == "r+") m = {O_RDWR, "r+", false};
  else if (s == "w") m = {O_WRONLY | O_CREAT | O_TRUNC, "w", false};
  else if (s == "w+") m = {O_RDWR | O_CREAT | O_TRUNC, "w+", false};
  else if (s == "a") m = {O_WRONLY | O_CREAT | O_APPEND, "a", true};
  else if (s == "a+") m = {O_RDWR | O_CREAT | O_APPEND, "a+", true};
  else return false;
  return true;
}

} // namespace

bool FSImpl::hostPath(const char* path, std::string& out) const {
  if (_mount.empty() || !path || path[0] != '/') return false;
  // Refuse any ".." component rather than resolving it.
  for (const char* p = path; *p;) {
    while (*p == '/') p++;
    const char* start = p;
    while (*p && *p != '/') p++;
    // Only a component of exactly two dots is refused; a name such as "..a" passes.
    if (p - start == 2 && start[0] == '.' && start[1] == '.') return false;
  }
  // The node path brings its own slash, so trailing ones are trimmed from the mount: "/data/" and
  // "/x" give "/data/x".
  out = _mount;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out += path;
  return true;
}

File FSImpl::open(const char* path, const char* mode) {
  OpenMode m;
  std::string host;
  if (!parseMode(mode, m) || !hostPath(path, host)) return File();
  // Node files may hold keys: new ones are private to the owner.
  int fd = ::open(host.c_str(), m.flags | O_CLOEXEC, 0600);
  if (fd < 0) return File();
  struct stat st;
  // A directory can be opened read-only, so the type is checked here, on the open descriptor
  // itself.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return File();
  }
  // On success the stream owns the descriptor; on failure it must still be closed by hand.
  FILE* f = fdopen(fd, m.stdio);
  if (!f) {
    ::close(fd);
    return File();
  }
  // Places the stream at the end from the start, not only at the first write.
  if (m.append) fseek(f, 0, SEEK_END);
  return File(std::make_shared<FileImpl>(f, path, m.append));
}

bool FSImpl::exists(const char* path) {
  std::string host;
  struct stat st;
  return hostPath(path, host) && stat(host.c_str(), &st) == 0;
}

bool FSImpl::remove(const char* path) {
  std::string host;
  // The mount point itself is never a target, here or in rename and rmdir.
  return hostPath(path, host) && !isRootPath(path) && unlink(host.c_str()) == 0;
}

bool FSImpl::rename(const char* from, const char* to) {
  std::string a, b;
  if (!hostPath(from, a) || !hostPath(to, b) || isRootPath(from) || isRootPath(to)) return false;
  return ::rename(a.c_str(), b.c_str()) == 0;
}

bool FSImpl::mkdir(const char* path) {
  std::string host;
  if (!hostPath(path, host)) return false;
  if (::mkdir(host.c_str(), 0700) == 0) return true;
  struct stat st;
  // A directory that already exists counts as success, but a file of that name does not. errno is
  // tested before stat can change it.
  return errno == EEXIST && stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FSImpl::rmdir(const char* path) {
  std::string host;
  return hostPath(path, host) && !isRootPath(path) && ::rmdir(host.c_str()) == 0;
}

} // namespace fs
