/*
 * Moves the hub's datagrams through shared-memory rings for attached stations and over UDP for the
 * rest, with one epoll set to wait on both. offer() notes a token for a station, wait() accepts
 * its connection, and attach() checks the token and enters the station in _st and _by_addr, which
 * detach() undoes together. open() has to come before listen(), which adds its socket to the epoll
 * set. send() only fills a ring; the station is woken in flush(), which wait() runs at its end.
 */
#include "local_transport.h"

#include "host_clock.h"
#include "wire.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>

namespace zsim {

namespace {

enum Tag : uint64_t { TAG_UDP = 1, TAG_LISTEN, TAG_PENDING, TAG_UP, TAG_LINK };
// The kind sits in the upper 32 bits and a station id or descriptor in the lower: TAG_UP for
// station 7 is 0x400000007. An id instead of a pointer lets wait() look up a station that an
// earlier event of the same batch detached, and find nothing.
uint64_t tag(Tag kind, uint32_t v) { return (uint64_t)kind << 32 | v; }

// Keep-alive counts are read this often (the silence bound is seconds).
constexpr uint64_t BEAT_EVERY_US = 100000;
constexpr int EVENTS = 256;

void wakeFd(int fd) {
  uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

} // namespace

bool peerUid(int fd, uid_t& uid) {
  ucred c{};
  socklen_t l = sizeof c;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &l) != 0) return false;
  uid = c.uid;
  return true;
}

// A uid that cannot be read counts as a mismatch.
bool samePeerUser(int fd, uid_t uid, PeerUid cred) {
  uid_t peer;
  return cred(fd, peer) && peer == uid;
}

LocalTransport::LocalTransport(HubSocket& udp, HubCounters& c, MonoClock mono)
    : _udp(udp), _c(c), _mono(mono ? mono : monoUs) {}

// Stations go first because detach() still uses the epoll descriptor.
LocalTransport::~LocalTransport() {
  while (!_st.empty()) detach(_st.begin()->first);
  for (int c : _pending) close(c);
  if (_listen >= 0) {
    close(_listen);
    unlink(_path.c_str());
  }
  if (_ep >= 0) close(_ep);
}

bool LocalTransport::open(std::string& err) {
  _ep = epoll_create1(EPOLL_CLOEXEC);
  if (_ep < 0) {
    err = std::string("epoll: ") + strerror(errno);
    return false;
  }
  watch(_udp.fd(), tag(TAG_UDP, 0));
  return true;
}

void LocalTransport::watch(int fd, uint64_t t) {
  epoll_event ev{};
  // EPOLLRDHUP reports the station closing its end. Without EPOLLET the set is level-triggered, so
  // a descriptor left unread is reported again by the next wait.
  ev.events = EPOLLIN | ((t >> 32) == TAG_LINK ? (uint32_t)EPOLLRDHUP : 0u);
  ev.data.u64 = t;
  epoll_ctl(_ep, EPOLL_CTL_ADD, fd, &ev);
}

bool LocalTransport::listen(const std::string& path, std::string& err) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() > LOCAL_PATH_MAX || path.size() >= sizeof a.sun_path) {
    err = "local socket path too long (at most " + std::to_string(LOCAL_PATH_MAX) + " bytes): " + path;
    return false;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  _listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_listen < 0) {
    err = std::string("local socket: ") + strerror(errno);
    return false;
  }
  struct stat st;
  // Only a socket is removed. Any other file at the path stays, and bind then fails with an error;
  // lstat keeps a symbolic link from being followed.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str()); // a stopped hub's
  // No one else may connect: the socket is the run's user's alone before anyone can.
  if (bind(_listen, (sockaddr*)&a, sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 || ::listen(_listen, 128) != 0) {
    err = "local socket " + path + ": " + strerror(errno);
    close(_listen);
    _listen = -1;
    return false;
  }
  _path = path;
  watch(_listen, tag(TAG_LISTEN, 0));
  return true;
}

bool LocalTransport::offer(uint32_t id, const sockaddr_in& from, uint64_t& token, char* path, size_t path_cap) {
  if (_listen < 0 || _path.size() >= path_cap) return false;
  // A known id from a new address does get an offer, and attach() then replaces the old entry.
  if (_st.count(id) && sameAddr(_st[id].addr, from)) return false; // attached already
  std::random_device rd;
  token = (uint64_t)rd() << 32 | rd();
  _offers[id] = {token, from};
  memcpy(path, _path.c_str(), _path.size() + 1);
  return true;
}

// On true the station owns conn and detach() closes it; on false it stays with the caller, who
// must close it.
bool LocalTransport::attach(int conn, uid_t uid, PeerUid cred) {
  // The spare byte makes a message that is too long arrive as 13 bytes and fail the length test,
  // where an exact buffer would cut it to a valid 12.
  uint8_t msg[LOCAL_ATTACH_LEN + 1];
  ssize_t n = recv(conn, msg, sizeof msg, MSG_DONTWAIT);
  if (n != (ssize_t)LOCAL_ATTACH_LEN) return false;
  uint32_t id = getLE32(msg);
  uint64_t token = getLE64(msg + 4);
  auto off = _offers.find(id);
  if (off == _offers.end() || off->second.token != token || !samePeerUser(conn, uid, cred)) {
    fprintf(stderr, "zorvic-ether: station %u's local attach refused\n", id);
    fflush(stderr);
    return false;
  }
  sockaddr_in addr = off->second.addr;
  // Spent before the segment is made, so a station whose setup fails below needs a new offer.
  _offers.erase(off); // one time
  if (_st.count(id)) detach(id);

  int mem = memfd_create("zorvic-local", MFD_CLOEXEC);
  int ws = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), wh = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  void* p = MAP_FAILED;
  if (mem >= 0 && ftruncate(mem, sizeof(LocalSegment)) == 0)
    p = mmap(nullptr, sizeof(LocalSegment), PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0);
  bool ok = p != MAP_FAILED && ws >= 0 && wh >= 0;
  // The segment is constructed and its waiting flag set before sendmsg, since the station may use
  // the rings as soon as it holds the descriptors.
  LocalSegment* seg = ok ? new (p) LocalSegment : nullptr;
  if (ok) {
    seg->up.waiting.store(1); // the hub sleeps until told otherwise
    uint8_t status = 0;
    iovec iov{&status, 1};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(int) * LOCAL_ATTACH_FDS)] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * LOCAL_ATTACH_FDS);
    int fds[LOCAL_ATTACH_FDS] = {mem, ws, wh};
    memcpy(CMSG_DATA(c), fds, sizeof fds);
    ok = sendmsg(conn, &m, MSG_NOSIGNAL) == 1;
  }
  if (mem >= 0) close(mem); // the mapping stays
  if (!ok) {
    if (p != MAP_FAILED) munmap(p, sizeof(LocalSegment));
    if (ws >= 0) close(ws);
    if (wh >= 0) close(wh);
    return false;
  }
  Station& st = _st[id];
  st.id = id;
  st.addr = addr;
  st.conn = conn;
  st.wake_station = ws;
  st.wake_hub = wh;
  st.seg = seg;
  st.down = seg->downRing();
  st.up = seg->upRing();
  _by_addr[key(addr)] = &st;
  watch(wh, tag(TAG_UP, id));
  watch(conn, tag(TAG_LINK, id));
  _c.local_attached++;
  return true;
}

// The address entry goes only if it still points at this station, as a later one may have attached
// from the same address. It must go before the _st node it points into.
void LocalTransport::detach(uint32_t id) {
  auto it = _st.find(id);
  if (it == _st.end()) return;
  Station& st = it->second;
  epoll_ctl(_ep, EPOLL_CTL_DEL, st.wake_hub, nullptr);
  epoll_ctl(_ep, EPOLL_CTL_DEL, st.conn, nullptr);
  close(st.conn);
  close(st.wake_hub);
  close(st.wake_station);
  munmap(st.seg, sizeof(LocalSegment));
  auto a = _by_addr.find(key(st.addr));
  if (a != _by_addr.end() && a->second == &st) _by_addr.erase(a);
  _st.erase(it);
}

// 32 bits of address above 16 bits of port, both left in network order, so two different endpoints
// never share a key.
uint64_t LocalTransport::key(const sockaddr_in& a) { return (uint64_t)a.sin_addr.s_addr << 16 | a.sin_port; }

void LocalTransport::send(const uint8_t* buf, size_t len, const sockaddr_in& to) {
  if (!_by_addr.empty()) {
    auto it = _by_addr.find(key(to));
    if (it != _by_addr.end()) {
      Station& st = *it->second;
      // Full: lost as on UDP; the protocol's resends recover it.
      if (st.down.push(buf, len) && !st.queued) {
        // Enters the station in _queued once, however many datagrams follow before the flush.
        st.queued = true;
        _queued.push_back(st.id);
      }
      return;
    }
  }
  _udp.send(buf, len, to);
}

// A step's datagrams are all in the rings: one wake for each station that sleeps.
void LocalTransport::flush() {
  for (uint32_t id : _queued) {
    auto it = _st.find(id);
    if (it == _st.end()) continue;
    it->second.queued = false;
    if (it->second.down.wakeNeeded()) wakeFd(it->second.wake_station);
  }
  _queued.clear();
  _udp.flush();
}

// The rings are the station's and this user's alone (a memfd passed to a
// peer of the same user): their datagrams carry no envelope, but each must
// be the station's own.
void LocalTransport::drain(Station& st, HubCore& core) {
  uint8_t buf[WIRE_MAX + 1];
  // sleep() returns false when a datagram came after the last pop, and the loop then runs again;
  // otherwise that datagram could sit in the ring with no wake to announce it.
  do {
    long n;
    while ((n = st.up.pop(buf, sizeof buf)) != -1) {
      // -2: longer than any of the wire's, and not read.
      if (n < (long)WIRE_HEADER || buf[0] != WIRE_MAGIC0) {
        _c.datagrams++;
        _c.malformed++;
        continue;
      }
      // The id in the header must match the ring's owner, so a station cannot send in another's
      // name.
      if (getLE32(buf + 4) != st.id) {
        _c.datagrams++;
        _c.auth_failed++;
        continue;
      }
      core.datagram(buf, (size_t)n, st.addr, true);
    }
  } while (!st.up.sleep());
}

bool LocalTransport::wait(int timeout_ms, HubCore& core) {
  epoll_event ev[EVENTS];
  int n = epoll_wait(_ep, ev, EVENTS, timeout_ms);
  bool udp = false;
  // When epoll_wait fails, n is -1: the loop is skipped and the flush still runs.
  for (int i = 0; i < n; i++) {
    uint64_t t = ev[i].data.u64;
    uint32_t v = (uint32_t)t;
    switch (t >> 32) {
    case TAG_UDP:
      udp = true;
      break;
    case TAG_LISTEN:
      for (;;) {
        int c = accept4(_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) break;
        _pending.insert(c);
        watch(c, tag(TAG_PENDING, (uint32_t)c));
      }
      break;
    case TAG_PENDING: {
      int c = (int)v;
      // Taken out of the epoll set first because attach() adds the same descriptor again as
      // TAG_LINK, and epoll refuses one that is already there.
      if (!_pending.erase(c)) break;
      epoll_ctl(_ep, EPOLL_CTL_DEL, c, nullptr);
      if (!attach(c, geteuid())) close(c);
      break;
    }
    case TAG_UP: {
      auto it = _st.find(v);
      if (it == _st.end()) break;
      // The eventfd is cleared before the ring is drained. The other way round, a wake written
      // after the drain would be swallowed and its datagram left waiting.
      uint64_t count;
      (void)!read(it->second.wake_hub, &count, sizeof count);
      drain(it->second, core);
      break;
    }
    case TAG_LINK: {
      // The station's process ended. What it sent last counts; then it is
      // left to the silence bound, as on UDP: a drop at the moment the hub
      // notices would stand at an instant the run's real timing chose.
      auto it = _st.find(v);
      if (it == _st.end()) break;
      drain(it->second, core);
      detach(v);
      break;
    }
    }
  }
  flush();
  return udp;
}

void LocalTransport::beat(HubCore& core) {
  uint64_t now = _mono();
  if (now < _next_beat) return;
  _next_beat = now + BEAT_EVERY_US;
  // Collected first, since detach() erases from the map this loop walks.
  std::vector<uint32_t> away;
  for (auto& [id, st] : _st) {
    if (!core.knows(id, st.addr)) {
      away.push_back(id);
      continue;
    }
    uint64_t b = st.seg->beats.load(std::memory_order_relaxed);
    // Any change counts as life. The stored count starts at 0, so a station that has not yet
    // counted is not reported.
    if (b != st.beats) {
      st.beats = b;
      core.alive(id);
    }
  }
  for (uint32_t id : away) detach(id);
}

} // namespace zsim
