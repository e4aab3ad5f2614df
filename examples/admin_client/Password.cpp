/*
 * Obtains the login password from one source, chosen in the order file, environment, terminal.
 * Whichever it is, the text passes through Password::set, which applies the same length and byte
 * rules and holds the only lasting copy. The stack buffers used on the way are zeroed after that
 * copy, and the environment variable is cleared at the end of every readPassword call.
 */
#include "Password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "AdminProtocol.h"

namespace admin {

const char* const PASSWORD_ENV = "TESSRA_ADMIN_PASSWORD";

namespace {

void wipeBytes(void* p, size_t n) {
  // Writes through a volatile pointer must be carried out; a plain memset of a buffer about to go
  // out of use may be optimised away.
  volatile unsigned char* v = (volatile unsigned char*)p;
  while (n--) *v++ = 0;
}

const char* const TOO_LONG_OR_BAD = "the password must hold at most 15 bytes and no control characters";

// The first line of what was read, without its line end.
size_t firstLine(const char* buf, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (buf[i] == '\n' || buf[i] == '\r') return i;
  return n;
}

bool fromFile(const std::string& path, Password& out, std::string& err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = "cannot read the password file " + path + ": " + strerror(errno);
    return false;
  }
  char buf[256];
  ssize_t n = read(fd, buf, sizeof(buf));
  close(fd);
  if (n < 0) {
    err = "cannot read the password file " + path + ": " + strerror(errno);
    return false;
  }
  // "abc\r\n" passes 3 bytes on. An empty file or first line gives the empty password, which set
  // accepts.
  bool ok = out.set(buf, firstLine(buf, (size_t)n));
  wipeBytes(buf, sizeof(buf));
  if (!ok) err = TOO_LONG_OR_BAD;
  return ok;
}

bool fromTerminal(Password& out, std::string& err) {
  // The terminal is opened by name, so the prompt works even when standard input is redirected.
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    err = std::string("no password: set ") + PASSWORD_ENV + ", give --password-file, or run on a terminal";
    return false;
  }
  // Echo goes off (dropping stale typeahead) before the prompt shows: a
  // flush after it would drop a password typed as soon as it appeared.
  struct termios saved, quiet;
  bool is_tty = tcgetattr(fd, &saved) == 0;
  if (is_tty) {
    quiet = saved;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  static const char prompt[] = "Password: ";
  ssize_t w = write(fd, prompt, sizeof(prompt) - 1);
  (void)w;
  char buf[256];
  size_t n = 0;
  // One byte at a time, ending at a line end, end of input, a read error or a full buffer.
  char c;
  while (n < sizeof(buf) && read(fd, &c, 1) == 1 && c != '\n' && c != '\r') buf[n++] = c;
  if (is_tty) tcsetattr(fd, TCSAFLUSH, &saved);
  w = write(fd, "\n", 1);
  close(fd);
  bool ok = out.set(buf, n);
  wipeBytes(buf, sizeof(buf));
  if (!ok) err = TOO_LONG_OR_BAD;
  return ok;
}

} // namespace

void Password::wipe() { wipeBytes(_text, sizeof(_text)); }

bool Password::set(const char* text, size_t n) {
  // Clearing first leaves an empty text after a refusal, and supplies the terminating zero that
  // the memcpy below does not copy.
  wipe();
  if (n > MAX_PASSWORD_LEN) return false;
  // Without the unsigned cast, UTF-8 bytes from 0x80 up could count as negative and be refused as
  // control bytes.
  for (size_t i = 0; i < n; i++)
    if ((unsigned char)text[i] < 0x20 || text[i] == 0x7F) return false;
  memcpy(_text, text, n);
  return true;
}

void forgetPasswordEnv() {
  char* env = getenv(PASSWORD_ENV);
  if (!env) return;
  wipeBytes(env, strlen(env));
  unsetenv(PASSWORD_ENV);
}

bool readPassword(const std::string& file, Password& out, std::string& err) {
  char* env = getenv(PASSWORD_ENV);
  bool ok;
  if (!file.empty()) {
    ok = fromFile(file, out, err);
  } else if (env) {
    ok = out.set(env, strlen(env));
    if (!ok) err = TOO_LONG_OR_BAD;
  } else {
    ok = fromTerminal(out, err);
  }
  // Must follow the set above, since env points into the memory wiped here.
  forgetPasswordEnv();
  return ok;
}

} // namespace admin
