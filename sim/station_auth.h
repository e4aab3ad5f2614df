#pragma once
// A station's side of a keyed ether: its sessions, the envelope on each
// datagram it sends, and the checks on each one from the hub. Shared by the
// chip's thread and the caller's, hence its lock.
#include "ether_auth.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace zsim {

class StationAuth {
public:
  using WallNs = uint64_t (*)();
  // A session starts at the first HELLO.
  StationAuth(const RunKey& key, uint32_t station, WallNs wall = nullptr);

  // Before each HELLO: after two in a row went unanswered (a restarted hub
  // knows no session of ours, or an older one) a new session starts. With
  // `unread` datagrams waiting, an answer may be among them: nothing counts.
  void helloSending(bool unread = false);
  // Seals one datagram to the hub into `out` (room for len + AUTH_OVERHEAD).
  size_t seal(const uint8_t* inner, size_t len, uint8_t* out);
  // A datagram from the hub: true with the inner datagram when it is the
  // hub's, for this station and session, and new. A new hub instance counts
  // only in an answer to HELLO (WELCOME, or a virtual-time hub's REFUSED).
  bool open(const uint8_t* buf, size_t len, const uint8_t*& inner, size_t& inner_len);

  uint64_t session() const;
  uint64_t rejected() const { return _rejected.load(std::memory_order_relaxed); }

private:
  void newSession();

  RunKey _key;
  uint32_t _station;
  WallNs _wall;
  mutable std::mutex _mu;
  uint64_t _session = 0; // 0: none yet
  uint64_t _sent = 0;    // last counter sent in this session
  int _unanswered = 0;   // HELLOs since the last WELCOME
  uint64_t _hub = 0;     // the hub instance accepted last
  ReplayWindow _down;
  std::atomic<uint64_t> _rejected{0};
};

} // namespace zsim
