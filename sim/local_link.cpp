/*
 * Connects a station to the hub's Unix socket, trades its id and token for three descriptors, and
 * from then on moves datagrams through two rings in shared memory. attach() must have succeeded
 * before the other calls, since the rings and the segment pointer are set at its very end.
 */
#include "local_link.h"
#include "wire.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace zsim {

namespace {
constexpr int ATTACH_WAIT_MS = 2000;
} // namespace

// Also cleans up after an attach() that failed midway, as members it never reached still hold null
// or -1.
LocalLink::~LocalLink() {
  if (_seg) munmap(_seg, sizeof(LocalSegment));
  for (int fd : {_conn, _wake_station, _wake_hub})
    if (fd >= 0) close(fd);
}

bool LocalLink::attach(const char* path, uint32_t station, uint64_t token) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  size_t n = strlen(path);
  if (n == 0 || n >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path, n + 1);
  _conn = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (_conn < 0 || connect(_conn, (sockaddr*)&a, sizeof a) != 0) return false;
  uint8_t msg[LOCAL_ATTACH_LEN];
  putLE32(msg, station);
  putLE64(msg + 4, token);
  if (::send(_conn, msg, sizeof msg, MSG_NOSIGNAL) != (ssize_t)sizeof msg) return false;
  pollfd p{_conn, POLLIN, 0};
  if (poll(&p, 1, ATTACH_WAIT_MS) <= 0) return false;
  uint8_t status = 1;
  iovec iov{&status, 1};
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(int) * LOCAL_ATTACH_FDS)];
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  // A hub that refuses closes the connection, so recvmsg returns 0 instead of 1.
  if (recvmsg(_conn, &m, MSG_CMSG_CLOEXEC) != 1 || status != 0) return false;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len != CMSG_LEN(sizeof(int) * LOCAL_ATTACH_FDS))
    return false;
  int fds[LOCAL_ATTACH_FDS];
  memcpy(fds, CMSG_DATA(c), sizeof fds);
  // Stored before mmap so that the destructor closes them if the mapping fails.
  _wake_station = fds[1];
  _wake_hub = fds[2];
  void* seg = mmap(nullptr, sizeof(LocalSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
  close(fds[0]);
  if (seg == MAP_FAILED) return false;
  _seg = (LocalSegment*)seg;
  _down = _seg->downRing();
  _up = _seg->upRing();
  return true;
}

bool LocalLink::send(const uint8_t* buf, size_t len) {
  std::lock_guard<std::mutex> g(_send_mu);
  if (!_up.push(buf, len)) return false;
  // The system call is spent only when the hub needs waking.
  if (_up.wakeNeeded()) {
    uint64_t one = 1;
    (void)!write(_wake_hub, &one, sizeof one);
  }
  return true;
}

ssize_t LocalLink::receive(uint8_t* buf, size_t cap) {
  for (;;) {
    long n = _down.pop(buf, cap);
    // -2 marks a datagram too long for the buffer; the loop passes over it to the next one.
    if (n != -2) return n;
  }
}

void LocalLink::woken() {
  uint64_t count;
  (void)!read(_wake_station, &count, sizeof count);
}

} // namespace zsim
