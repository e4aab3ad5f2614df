/*
 * Keeps the client's identity, its timestamp counter and its known repeaters as small files in one
 * directory. StateDir::open has to succeed before the other members are used, as it sets the
 * directory their paths are built from. Files are read whole and replaced whole through a
 * temporary file and a rename, so a reader meets either the old content or the new. saveRepeater
 * and nextTimestamp read, change and write back while holding the lock file, which keeps parallel
 * runs from undoing each other's update.
 */
#include "StateDir.h"

#include <Packet.h>
#include <Utils.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AdminProtocol.h"
#include "JsonLine.h"

namespace admin {

namespace {

constexpr size_t IDENTITY_FILE_LEN = 96; // private key, then public key

// Strict: only hex digits, exactly 2 x n of them.
bool parseHex(const std::string& s, uint8_t* out, size_t n) {
  if (s.size() != 2 * n) return false;
  for (char c : s)
    if (!isxdigit((unsigned char)c)) return false;
  return mesh::Utils::fromHex(out, (int)n, s.c_str());
}

std::string formatRoute(const Route& r) {
  // An unknown route still needs a visible mark: parseRepeater splits on blanks, and an empty
  // field would shift those after it.
  if (!r.known()) return "-";
  uint8_t buf[65];
  buf[0] = r.len;
  size_t n = pathBytes(r.len);
  memcpy(&buf[1], r.path, n);
  return JsonLine::hexOf(buf, 1 + n);
}

bool parseRoute(const std::string& s, Route& r) {
  if (s == "-") {
    r = Route();
    return true;
  }
  uint8_t buf[65];
  // The upper bound of 130 digits keeps parseHex within buf: one length byte and up to 64 path
  // bytes.
  if (s.size() < 2 || s.size() % 2 || s.size() > 2 * sizeof(buf)) return false;
  size_t n = s.size() / 2;
  if (!parseHex(s, buf, n)) return false;
  // The length byte must agree with the data that follows. Six digits give n = 3, so pathBytes has
  // to return 2 for the route to be accepted.
  if (!mesh::Packet::isValidPathLen(buf[0]) || pathBytes(buf[0]) != n - 1) return false;
  r.set(buf[0], &buf[1]);
  return true;
}

// Names come off the air: nothing that could break a line survives.
std::string cleanName(const std::string& name) {
  std::string s;
  // Bytes from 0x80 up are kept, so UTF-8 names survive.
  for (unsigned char c : name) s += c < 0x20 || c == 0x7F ? '?' : (char)c;
  return s;
}

// An empty file counts as success. When the open fails, errno still tells why, which
// loadOrCreateIdentity relies on to recognise a missing file.
bool readWhole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fd);
  return n == 0;
}

} // namespace

std::string StateDir::defaultPath() {
  const char* home = getenv("HOME");
  if (!home || !*home) return "";
  return std::string(home) + "/.tessra-admin";
}

bool StateDir::open(const std::string& dir, std::string& err) {
  if (dir.empty()) {
    err = "no state directory: HOME is not set and --state-dir was not given";
    return false;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    err = "cannot create the state directory " + dir + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  // mkdir also reports EEXIST for a plain file of that name, so the type is checked here. stat
  // follows links, so a link to a directory will do.
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = "the state directory " + dir + " is not a directory";
    return false;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    err = "the state directory " + dir + " is not writable";
    return false;
  }
  _dir = dir;
  return true;
}

bool StateDir::writeWhole(const char* name, const void* data, size_t len) const {
  // The temporary file lies in the same directory because rename replaces a file in one step only
  // within a file system. The fsync comes before the rename, so that the name does not move to
  // data that has not reached the disk.
  std::string tmp = file(name) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  fchmod(fd, 0600); // whatever an older file had
  bool ok = write(fd, data, len) == (ssize_t)len && fsync(fd) == 0;
  // close stands on the left of && so that it runs even after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(tmp.c_str(), file(name).c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// The lock has a file of its own because writeWhole puts a new file in place of the old: a lock on
// a data file would stay with the replaced one. It lasts until the caller closes the returned
// descriptor.
int StateDir::lock() const {
  int fd = ::open(file("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) flock(fd, LOCK_EX);
  return fd;
}

bool StateDir::loadOrCreateIdentity(mesh::LocalIdentity& id, const std::function<mesh::LocalIdentity()>& make,
                                    std::string& err) {
  std::string bytes;
  if (readWhole(file("identity"), bytes)) {
    if (bytes.size() != IDENTITY_FILE_LEN || !mesh::LocalIdentity::validatePrivateKey((const uint8_t*)bytes.data())) {
      err = "the identity file " + file("identity") + " is damaged; move it away to make a new identity";
      return false;
    }
    // The public key is derived again rather than trusted from the file.
    id.readFrom((const uint8_t*)bytes.data(), 64);
    return true;
  }
  // Only a missing file leads to a new identity. After any other read error, going on would
  // overwrite a key pair that may still be good.
  if (errno != ENOENT) {
    err = "cannot read " + file("identity") + ": " + strerror(errno);
    return false;
  }
  // Keys whose hash is 0x00 or 0xFF are kept for special meanings.
  do {
    id = make();
  } while (!mesh::LocalIdentity::validatePrivateKey(id.prv_key));
  uint8_t buf[IDENTITY_FILE_LEN];
  id.writeTo(buf, sizeof(buf));
  bool ok = writeWhole("identity", buf, sizeof(buf));
  memset(buf, 0, sizeof(buf));
  if (!ok) err = "cannot write " + file("identity") + ": " + strerror(errno);
  return ok;
}

// The name comes last because it alone may contain spaces.
std::string StateDir::formatRepeater(const RepeaterInfo& info) {
  return JsonLine::hexOf(info.key.pub_key, 32) + " " + formatRoute(info.advert_path) + " " + formatRoute(info.out_path) + " " +
         cleanName(info.name);
}

bool StateDir::parseRepeater(const std::string& line, RepeaterInfo& info) {
  std::istringstream in(line);
  std::string key, adv, out;
  if (!(in >> key >> adv >> out)) return false;
  // Parsed into a local first, so info stays untouched when a later field is bad.
  RepeaterInfo r;
  if (!parseHex(key, r.key.pub_key, 32) || !parseRoute(adv, r.advert_path) || !parseRoute(out, r.out_path))
    return false;
  std::string name;
  std::getline(in, name);
  // Removes just the separator that >> left in the stream; further leading spaces belong to the
  // name.
  if (!name.empty() && name[0] == ' ') name.erase(0, 1);
  r.name = cleanName(name);
  info = r;
  return true;
}

std::vector<RepeaterInfo> StateDir::loadRepeaters() const {
  std::vector<RepeaterInfo> list;
  std::string text;
  if (!readWhole(file("repeaters"), text)) return list;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    RepeaterInfo r;
    if (parseRepeater(line, r)) list.push_back(r);
  }
  return list;
}

bool StateDir::saveRepeater(const RepeaterInfo& info) {
  // Taken before the load: otherwise two runs could start from the same list, and the later write
  // would drop the other's entry.
  int fd = lock();
  std::vector<RepeaterInfo> list = loadRepeaters();
  bool found = false;
  for (auto& r : list) {
    if (r.key.matches(info.key)) {
      r = info;
      found = true;
    }
  }
  if (!found) list.push_back(info);
  std::string text;
  for (auto& r : list) text += formatRepeater(r) + "\n";
  bool ok = writeWhole("repeaters", text.data(), text.size());
  if (fd >= 0) close(fd);
  return ok;
}

uint32_t StateDir::nextTimestamp(uint32_t now) {
  int fd = lock();
  std::string text;
  uint32_t last = 0;
  // With no clock file yet, last stays 0 and the wall clock decides.
  if (readWhole(file("clock"), text)) last = (uint32_t)strtoul(text.c_str(), nullptr, 10);
  // With last = 1000, a clock at 1005 gives 1005, while one set back to 990 gives 1001.
  uint32_t ts = now > last ? now : last + 1;
  std::string out = std::to_string(ts) + "\n";
  writeWhole("clock", out.data(), out.size());
  // Releases the lock only after the write, so the next run reads this value.
  if (fd >= 0) close(fd);
  return ts;
}

} // namespace admin
