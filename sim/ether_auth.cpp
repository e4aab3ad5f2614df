/*
 * Reads the run key, seals and opens envelopes with an HMAC under that key, and keeps the window
 * of counters already seen. openEnvelope() checks only the MAC; a caller that wants to refuse
 * repeats asks ReplayWindow::fresh() and then calls mark(), as neither does the other's work.
 */
#include "ether_auth.h"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zsim {

namespace {

int hexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// MAC of direction, binding and the `len` bytes before the MAC, without a copy of them.
void mac(const RunKey& key, uint8_t direction, uint64_t binding, const uint8_t* buf, size_t len,
         uint8_t out[AUTH_MAC]) {
  crypto_auth_hmacsha512256_state st;
  uint8_t prefix[9];
  // Direction and binding are hashed but not sent: both sides must supply the same values or the
  // MAC differs.
  prefix[0] = direction;
  putLE64(prefix + 1, binding);
  crypto_auth_hmacsha512256_init(&st, key.bytes, sizeof key.bytes);
  crypto_auth_hmacsha512256_update(&st, prefix, sizeof prefix);
  crypto_auth_hmacsha512256_update(&st, buf, len);
  crypto_auth_hmacsha512256_final(&st, out);
}

} // namespace

bool loadRunKey(const char* path, RunKey& key, std::string& err) {
  std::string where = std::string("key file ") + path + ": ";
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = where + strerror(errno);
    return false;
  }
  struct stat st;
  uint8_t text[2 * RUN_KEY_BYTES + 2];
  // Stays -1 on each refusal below, so one test after close() covers them all.
  ssize_t n = -1;
  // The checks use the open descriptor, not the path, so they hold for the very file that is read.
  if (fstat(fd, &st) != 0) {
    err = where + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = where + "not a regular file";
  } else if (st.st_uid != geteuid()) {
    err = where + "owned by uid " + std::to_string(st.st_uid) + ", not by this user";
  } else if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", (unsigned)(st.st_mode & 07777));
    err = where + "mode " + mode + " lets others read it (it must be 0600)";
  } else if ((n = read(fd, text, sizeof text)) < 0) {
    err = where + strerror(errno);
  }
  close(fd);
  if (n < 0) return false;
  // The buffer is one byte larger than a valid file. 65 bytes ending in a newline count as 64; 66
  // read means the file is too long and fails the next test.
  if (n == (ssize_t)sizeof text - 1 && text[n - 1] == '\n') n--;
  bool ok = n == 2 * (ssize_t)RUN_KEY_BYTES;
  for (size_t i = 0; ok && i < RUN_KEY_BYTES; i++) {
    int hi = hexDigit(text[2 * i]), lo = hexDigit(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key.bytes[i] = (uint8_t)(hi << 4 | lo);
  }
  sodium_memzero(text, sizeof text);
  if (!ok) {
    sodium_memzero(key.bytes, sizeof key.bytes);
    err = where + "not a 32-byte key (64 hex digits and a newline)";
  }
  return ok;
}

uint64_t wallNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

size_t sealEnvelope(const RunKey& key, uint8_t direction, uint64_t binding, uint64_t instance, uint64_t counter,
                    const uint8_t* inner, size_t len, uint8_t* out) {
  out[0] = AUTH_MAGIC0;
  out[1] = AUTH_MAGIC1;
  putLE64(out + 2, instance);
  putLE64(out + 10, counter);
  // The header is written first, so `inner` must not overlap the first AUTH_HEAD bytes of `out`;
  // it may already lie right behind them.
  if (len) memmove(out + AUTH_HEAD, inner, len);
  mac(key, direction, binding, out, AUTH_HEAD + len, out + AUTH_HEAD + len);
  return len + AUTH_OVERHEAD;
}

bool openEnvelope(const RunKey& key, uint8_t direction, uint64_t binding, const uint8_t* buf, size_t len, Envelope& e) {
  if (len < AUTH_OVERHEAD || buf[0] != AUTH_MAGIC0 || buf[1] != AUTH_MAGIC1) return false;
  uint8_t want[AUTH_MAC];
  mac(key, direction, binding, buf, len - AUTH_MAC, want);
  // Compared in constant time, and before any field is handed out: on failure `e` is left as it
  // was.
  if (sodium_memcmp(want, buf + len - AUTH_MAC, AUTH_MAC) != 0) return false;
  e.instance = getLE64(buf + 2);
  e.counter = getLE64(buf + 10);
  e.inner = buf + AUTH_HEAD;
  e.len = len - AUTH_OVERHEAD;
  return true;
}

bool ReplayWindow::fresh(uint64_t counter) const {
  if (counter == 0) return false; // counters start at 1
  if (counter > _top) return true;
  uint64_t back = _top - counter;
  // With _top 100, counter 37 is 63 back and still judged by its bit; 36 is 64 back and refused.
  // The range test comes first because shifting by 64 is undefined.
  return back < 64 && !(_seen >> back & 1);
}

void ReplayWindow::mark(uint64_t counter) {
  if (counter > _top) {
    uint64_t shift = counter - _top;
    // A jump of 64 or more pushes every old bit out; it is set to 0 as such a shift is undefined.
    _seen = shift >= 64 ? 0 : _seen << shift;
    _seen |= 1;
    _top = counter;
  } else if (_top - counter < 64) {
    _seen |= 1ull << (_top - counter);
  }
}

} // namespace zsim
