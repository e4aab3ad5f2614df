/*
 * Prepares the host directory that serves as the file-system root. prepareRoot picks the path,
 * creates it if absent, empties it on request and only then hands it to portduinoVFS, so a failure
 * at an earlier step leaves the mount point untouched. Its helpers makeDirs and removeContents
 * report failure as false plus a message in err, which prepareRoot passes on unchanged.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FS.h"
#include "Portduino.h"

namespace portduino {

namespace {

// Creates `dir` and its missing parents with mode 0700.
bool makeDirs(const std::string& dir, std::string& err) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips a leading slash and yields growing prefixes: /a/b gives /a, then
    // /a/b once find returns npos, which also ends the loop.
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      err = "cannot create " + part + ": " + strerror(errno);
      return false;
    }
  }
  // EEXIST was accepted above even where a plain file bears the name, so this check decides
  // whether the final path is a directory.
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = dir + " is not a directory";
    return false;
  }
  return true;
}

// Removes everything inside the open directory `dfd` without following
// symbolic links; the directory itself stays. Closes `dfd`.
bool removeContents(int dfd, const std::string& where, std::string& err) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    err = "cannot read " + where + ": " + strerror(errno);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) break;
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string path = where + "/" + e->d_name;
    struct stat st;
    // The entry itself is examined, not what it points to, so a link to a directory is unlinked
    // below and its target stays.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = "cannot examine " + path + ": " + strerror(errno);
      ok = false;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        err = "cannot open " + path + ": " + strerror(errno);
        ok = false;
        break;
      }
      // unlinkat removes a directory only when it is empty, hence the recursion first. The call
      // closes sub on success and failure alike.
      if (!removeContents(sub, path, err)) {
        ok = false;
        break;
      }
    }
    if (unlinkat(dirfd(d), e->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
      err = "cannot remove " + path + ": " + strerror(errno);
      ok = false;
    }
  }
  // fdopendir took over dfd, so this closes the descriptor as well.
  closedir(d);
  return ok;
}

} // namespace

bool prepareRoot(const Options& opts, std::string& root, std::string& err) {
  if (!opts.fsdir.empty()) {
    root = opts.fsdir;
  } else {
    const char* home = getenv("HOME");
    if (!home || !*home) {
      err = "HOME is not set; give the file-system directory with --fsdir DIR";
      return false;
    }
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // A HOME of / is dropped to avoid a double slash, giving /.portduino/default.
    root = (h == "/" ? "" : h) + "/.portduino/default";
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();

  struct stat st;
  bool existed = stat(root.c_str(), &st) == 0;
  if (existed && !S_ISDIR(st.st_mode)) {
    err = root + " is not a directory";
    return false;
  }
  if (!existed && !makeDirs(root, err)) return false;

  printf("Portduino is starting, VFS root at %s\n", root.c_str());
  // A directory that was created just now has nothing to erase.
  if (opts.erase && existed) {
    printf("Erasing virtual Filesystem!\n");
    fflush(stdout);
    int dfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      err = "cannot open " + root + ": " + strerror(errno);
      return false;
    }
    if (!removeContents(dfd, root, err)) return false;
  }
  fflush(stdout);
  portduinoVFS->mountpoint(root.c_str());
  return true;
}

} // namespace portduino
