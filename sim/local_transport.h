#pragma once
// The hub's local transport (docs/ETHER.md, "The local transport"): stations
// on this machine that asked for it at HELLO attach on a Unix socket with the
// WELCOME's one-time token and get a memory segment with a ring each way and
// an eventfd to wake each side. The datagrams in the rings are the wire's, so
// the hub's logic does not change: this is its Outbox (a datagram to an
// attached station's address goes into its ring, the rest to UDP) and its
// one wait, on the UDP socket and every attached station at once.
#include "hub_core.h"
#include "hub_socket.h"
#include "local_offer.h"
#include "local_segment.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace zsim {

// Whether the peer on Unix socket `fd` runs as `uid`; `cred` reads its uid
// (SO_PEERCRED; replaceable in tests).
using PeerUid = bool (*)(int fd, uid_t& uid);
bool peerUid(int fd, uid_t& uid);
bool samePeerUser(int fd, uid_t uid, PeerUid cred = peerUid);

class LocalTransport : public Outbox, public LocalOffer {
public:
  using MonoClock = uint64_t (*)();

  LocalTransport(HubSocket& udp, HubCounters& c, MonoClock mono = nullptr);
  ~LocalTransport() override;
  LocalTransport(const LocalTransport&) = delete;
  LocalTransport& operator=(const LocalTransport&) = delete;

  // The epoll set with the UDP socket; false when it cannot be had.
  bool open(std::string& err);
  // Listens at `path` (mode 0600) for stations to attach; without it UDP only.
  bool listen(const std::string& path, std::string& err);
  const std::string& path() const { return _path; }
  size_t attached() const { return _st.size(); }

  // Waits at most `timeout_ms` (-1: no limit) for the UDP socket or a local
  // station; serves attaches, the rings' datagrams to `core`, and the end of
  // a station's link (it is detached, and falls silent).
  // True when the UDP socket has datagrams.
  bool wait(int timeout_ms, HubCore& core);
  // The stations' keep-alive counts to `core`, and the links of stations it
  // dropped or that moved away closed. Call before core.tick().
  void beat(HubCore& core);

  // Outbox
  void send(const uint8_t* buf, size_t len, const sockaddr_in& to) override;
  void flush() override;
  bool privateTo(const sockaddr_in& to) const override { return !_by_addr.empty() && _by_addr.count(key(to)); }
  void reply(const char* text, size_t len, const sockaddr_in& to) override { _udp.reply(text, len, to); }

  // LocalOffer
  bool offer(uint32_t id, const sockaddr_in& from, uint64_t& token, char* path, size_t path_cap) override;

  // Serves one attach request on `conn` (a connected Unix socket); true when
  // the station got its segment. Public for the tests.
  bool attach(int conn, uid_t uid, PeerUid cred = peerUid);

private:
  struct Offered {
    uint64_t token;
    sockaddr_in addr;
  };
  struct Station {
    uint32_t id = 0;
    sockaddr_in addr{};
    int conn = -1, wake_station = -1, wake_hub = -1;
    LocalSegment* seg = nullptr;
    ShmRing down, up;
    uint64_t beats = 0;
    bool queued = false; // has datagrams the station was not woken for
  };

  void watch(int fd, uint64_t tag);
  void drain(Station& st, HubCore& core);
  void detach(uint32_t id);
  static uint64_t key(const sockaddr_in& a);

  HubSocket& _udp;
  HubCounters& _c;
  MonoClock _mono;
  int _ep = -1, _listen = -1;
  std::string _path;
  uint64_t _next_beat = 0;
  std::map<uint32_t, Offered> _offers;
  std::set<int> _pending; // connections waiting for their attach message
  std::map<uint32_t, Station> _st;
  std::unordered_map<uint64_t, Station*> _by_addr; // into _st, whose nodes stay put
  std::vector<uint32_t> _queued; // stations with datagrams since the last flush
};

} // namespace zsim
