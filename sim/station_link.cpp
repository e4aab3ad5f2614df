#include "station_link.h"

#include "host_clock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zsim {

namespace {

constexpr int HANDSHAKE_TRIES = 5;
constexpr uint64_t HANDSHAKE_WAIT_US = 200000;
// A kernel receive stamp older than this is not trusted.
constexpr uint64_t MAX_STAMP_AGE_US = 1000000;

int openSocket(const std::string& bind_addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int sz = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  if (bind_addr.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, bind_addr.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A loopback socket cannot reach a hub on another host: bind where the route
// to the hub leaves this one (keeping a loopback bind for a loopback hub).
std::string bindFor(const std::string& bind_addr, const sockaddr_in& hub) {
  in_addr a{};
  bool loop_bind = inet_pton(AF_INET, bind_addr.c_str(), &a) == 1 && isLoopback(a);
  if (!loop_bind || isLoopback(hub.sin_addr)) return bind_addr;
  int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return bind_addr;
  sockaddr_in local{};
  socklen_t l = sizeof local;
  std::string out = bind_addr;
  char ip[INET_ADDRSTRLEN];
  if (connect(probe, (const sockaddr*)&hub, sizeof hub) == 0 && getsockname(probe, (sockaddr*)&local, &l) == 0 &&
      inet_ntop(AF_INET, &local.sin_addr, ip, sizeof ip))
    out = ip;
  close(probe);
  return out;
}

// The kernel's receive stamp (SO_TIMESTAMPNS) of a datagram taken in at
// `now`, moved to the monotonic clock; `now` when it has none.
uint64_t arrival(msghdr& m, uint64_t now) {
  uint64_t arrived = now;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp, wall;
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &wall);
    int64_t age = ((int64_t)wall.tv_sec - stamp.tv_sec) * 1000000 + (wall.tv_nsec - stamp.tv_nsec) / 1000;
    // A stepped wall clock makes the age meaningless.
    if (age > 0 && age < (int64_t)MAX_STAMP_AGE_US && (uint64_t)age < now) arrived = now - (uint64_t)age;
  }
  return arrived;
}

// The hub's address for a message. Not addrText(): its std::to_string would
// put a table of the C++ library among this library's exported symbols.
std::string hubText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  char out[INET_ADDRSTRLEN + 8];
  snprintf(out, sizeof out, "%s:%u", ip, (unsigned)ntohs(a.sin_port));
  return out;
}

Hello helloBody(uint32_t features) {
  timespec wall;
  clock_gettime(CLOCK_REALTIME, &wall);
  Hello h;
  h.body = true;
  h.features = features;
  h.wall_ns = (uint64_t)wall.tv_sec * 1000000000u + (uint64_t)wall.tv_nsec;
  return h;
}

} // namespace

bool parseEther(const char* ether, sockaddr_in& out) {
  std::string s(ether);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (*end || p <= 0 || p > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = *(const sockaddr_in*)res->ai_addr;
  out.sin_port = htons((uint16_t)p);
  freeaddrinfo(res);
  return true;
}

StationLink::~StationLink() {
  if (rejected())
    fprintf(stderr, "[zorvic] station %u: %llu datagrams from %s failed the key's checks and were dropped\n",
            (unsigned)_station, (unsigned long long)rejected(), hubText(_hub).c_str());
  uint64_t failed = sendFailures();
  if (failed > 1)
    fprintf(stderr, "[zorvic] station %u: %llu datagrams to the ether at %s were not sent\n", (unsigned)_station,
            (unsigned long long)failed, hubText(_hub).c_str());
  if (_fd >= 0) close(_fd);
}

bool StationLink::open(const std::string& bind_addr, const sockaddr_in& hub, uint32_t station, bool virtual_time) {
  if (_fd >= 0) close(_fd);
  _fd = openSocket(bindFor(bind_addr, hub));
  if (_fd < 0) return false;
  _hub = hub;
  _station = station;
  _local.reset();
  if (_key) _auth = std::make_unique<StationAuth>(*_key, station);
  Shake r = handshake(virtual_time ? WIRE_VERSION_VT : WIRE_VERSION);
  if (r == Shake::Refused) r = handshake(WIRE_VERSION_VT);
  if (r == Shake::Welcomed) {
    if (_welcome.features & FEATURE_LOCAL) {
      _local = std::make_unique<LocalLink>();
      if (!_local->attach(_welcome.local_path, _station, _welcome.local_token)) {
        fprintf(stderr, "[zorvic] station %u: the ether's local link at %s refused it; it stays on UDP\n",
                (unsigned)_station, _welcome.local_path);
        _local.reset();
      }
    }
    return true;
  }
  close(_fd);
  _fd = -1;
  return false;
}

// A hub in virtual time refuses version 1 with a version-2 REFUSED.
StationLink::Shake StationLink::handshake(uint8_t version) {
  uint8_t buf[WIRE_MAX];
  for (int i = 0; i < HANDSHAKE_TRIES; i++) {
    if (_auth) _auth->helloSending();
    send(buf, encodeHello(buf, _station, version, helloBody(FEATURE_EXTENDED | FEATURE_LOCAL)));
    uint64_t until = monoUs() + HANDSHAKE_WAIT_US;
    for (;;) {
      uint64_t now = monoUs();
      if (now >= until) break;
      pollfd p{_fd, POLLIN, 0};
      if (poll(&p, 1, (int)((until - now + 999) / 1000)) <= 0) continue;
      ssize_t r;
      while ((r = receive(buf, sizeof buf)) >= 0) {
        WireHeader h;
        if (!decodeHeaderAny(buf, (size_t)r, h) || h.station != _station) continue;
        if (h.version == WIRE_VERSION_VT && h.type == WIRE_REFUSED && version == WIRE_VERSION) return Shake::Refused;
        if (h.version == version && h.type == WIRE_WELCOME && decodeWelcome(buf, (size_t)r, _welcome)) {
          _version = version;
          return Shake::Welcomed;
        }
      }
    }
  }
  return Shake::Silent;
}

void StationLink::stampArrivals() {
  int on = 1;
  setsockopt(_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// The local rings are this user's alone: what goes there needs no envelope.
bool StationLink::send(const uint8_t* buf, size_t len) {
  if (!_auth || _local) return sendTo(buf, len);
  uint8_t sealed[AUTH_MAX];
  if (len > WIRE_MAX) { // the drivers build none
    _send_failures.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return sendTo(sealed, _auth->seal(buf, len, sealed));
}

// On the local transport the datagram goes into the ring as it would go on UDP.
bool StationLink::sendTo(const uint8_t* buf, size_t len) {
  int err = ENOBUFS; // the local ring is full
  if (_local) {
    if (_local->send(buf, len)) return true;
  } else {
    ssize_t r = sendto(_fd, buf, len, 0, (const sockaddr*)&_hub, sizeof _hub);
    if (r == (ssize_t)len) return true;
    err = r < 0 ? errno : EMSGSIZE;
  }
  if (_send_failures.fetch_add(1, std::memory_order_relaxed) == 0)
    fprintf(stderr, "[zorvic] station %u: a datagram to the ether at %s was not sent: %s (later ones are counted)\n",
            (unsigned)_station, hubText(_hub).c_str(), strerror(err));
  return false;
}

// The transport is chosen once, at open: later HELLOs keep only what the
// hub must know at every one of them.
bool StationLink::sendHello() {
  if (_local) {
    _local->beat();
    return true;
  }
  uint8_t buf[WIRE_MAX];
  // A virtual-time station reads its socket only where it waits for the hub:
  // a WELCOME not read yet is no missing one.
  int unread = 0;
  if (_auth) _auth->helloSending(ioctl(_fd, FIONREAD, &unread) == 0 && unread > 0);
  return send(buf, encodeHello(buf, _station, _version, helloBody(FEATURE_EXTENDED)));
}

// A sealed datagram of `r` bytes in `sealed` opened into `buf`; false when it fails the checks.
bool StationLink::unseal(const uint8_t* sealed, ssize_t& r, uint8_t* buf, size_t cap) {
  const uint8_t* inner;
  size_t n;
  if (!_auth->open(sealed, (size_t)r, inner, n) || n > cap) return false;
  memcpy(buf, inner, n);
  r = (ssize_t)n;
  return true;
}

ssize_t StationLink::receive(uint8_t* buf, size_t cap, uint64_t* arrived) {
  if (_local) {
    ssize_t r = _local->receive(buf, cap);
    if (r >= 0 && arrived) *arrived = monoUs();
    return r;
  }
  uint8_t sealed[AUTH_MAX + 1];
  for (;;) {
    sockaddr_in from{};
    iovec iov{_auth ? sealed : buf, _auth ? sizeof sealed : cap};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (arrived) {
      m.msg_control = ctl;
      m.msg_controllen = sizeof ctl;
    }
    ssize_t r = recvmsg(_fd, &m, MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (!sameAddr(from, _hub)) continue;
    if (_auth && !unseal(sealed, r, buf, cap)) continue;
    if (arrived) *arrived = arrival(m, monoUs());
    return r;
  }
}

} // namespace zsim
