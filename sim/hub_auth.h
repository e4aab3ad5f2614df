#pragma once
// A keyed hub's checks: every datagram in must carry a valid MAC and be
// fresh, and every datagram out is sealed for the one station (or control
// client) it goes to. Without a key the hub has none of this.
#include "ether_auth.h"
#include "hub_counters.h"
#include "outbox.h"

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zsim {

class HubAuth {
public:
  using WallNs = uint64_t (*)();
  // Control requests remembered within the window; when full, newer ones are
  // refused until old ones age out (forgetting early would let a replay in).
  static constexpr size_t CONTROL_SEEN_MAX = 65536;

  // The hub's instance is `wall` (the host's clock by default) at construction.
  HubAuth(const RunKey& key, HubCounters& c, WallNs wall = nullptr);
  uint64_t start() const { return _start; }

  // One datagram as it arrived: true with the inner datagram when it may
  // pass; otherwise it is counted (`auth_failed`, `replayed`) and dropped.
  bool admit(const uint8_t* buf, size_t len, const uint8_t*& inner, size_t& inner_len);
  // Seals a datagram for the station its header names into `out` (room for
  // len + AUTH_OVERHEAD); 0 when that station has no session.
  size_t sealDown(const uint8_t* inner, size_t len, uint8_t* out);
  // Seals the reply to the control request admitted last.
  size_t sealReply(const uint8_t* text, size_t len, uint8_t* out);

private:
  struct Session {
    uint64_t instance = 0;
    ReplayWindow up;
    uint64_t down = 0; // last counter sent to it
  };
  bool admitStation(const Envelope& e);
  bool admitControl(const Envelope& e);

  RunKey _key;
  HubCounters& _c;
  WallNs _wall;
  uint64_t _start;
  std::unordered_map<uint32_t, Session> _sessions; // kept for good: a forgotten one would let old HELLOs in
  std::set<std::pair<uint64_t, uint64_t>> _control_seen; // (instance, nonce), oldest first
  uint64_t _reply_binding = 0;
};

// The hub's outbox on a keyed hub: seals each datagram on its way to the
// socket. Without a HubAuth, and to a station on a private channel, it
// passes them as they are.
class SealingOutbox : public Outbox {
public:
  explicit SealingOutbox(Outbox& to) : _to(to) {}
  void setAuth(HubAuth* auth) { _auth = auth; }
  void send(const uint8_t* buf, size_t len, const sockaddr_in& to) override;
  void flush() override { _to.flush(); }
  bool privateTo(const sockaddr_in& to) const override { return _to.privateTo(to); }
  void reply(const char* text, size_t len, const sockaddr_in& to) override;

private:
  Outbox& _to;
  HubAuth* _auth = nullptr;
  std::vector<uint8_t> _reply;
};

} // namespace zsim
