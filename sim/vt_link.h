#pragma once
// Virtual time's downlink to each station: the sequenced datagrams the hub
// sends (RX and GRANT) with a copy of the last RESEND kept for resends, and
// the rule that tells a lost one from one still on its way when a station's
// idle report is behind. No sockets, no clock: times are given.
#include "hub_counters.h"
#include "outbox.h"
#include "wire.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace zsim {

class VtLink {
public:
  static constexpr size_t RESEND = 64;
  // A station still behind on what the hub sent this long ago lost some of it.
  static constexpr uint64_t LOSS_AFTER_US = 200000;

  VtLink(Outbox& out, HubCounters& c) : _out(out), _c(c) {}

  // Sends `seq`, the station's latest down-sequence, and keeps a copy.
  void send(uint32_t id, uint32_t seq, const uint8_t* buf, size_t len, const sockaddr_in& to, uint64_t now);
  // An idle report the clock could not accept. `hub` is what the hub has
  // (the report's answer, should it need one). Waits while the report is
  // behind only on what the hub sent and may still be on its way; otherwise
  // answers SYNC and resends what the station has not handled.
  void behind(uint32_t id, const IdleReport& r, const SyncReport& hub, const sockaddr_in& to, uint64_t now);
  // A station back from a new address starts its sequences again: nothing to resend.
  void restart(uint32_t id);
  void forget(uint32_t id) { _st.erase(id); }

private:
  struct Sent {
    std::array<std::array<uint8_t, WIRE_MAX>, RESEND> buf;
    std::array<uint16_t, RESEND> len{};
  };
  struct Station {
    std::unique_ptr<Sent> sent;
    // The last report lagged only behind what the hub sent (and where), and
    // when the hub last sent the station a sequenced datagram.
    bool lagging = false;
    uint32_t lagging_down = 0;
    uint64_t last_down = 0;
  };

  Outbox& _out;
  HubCounters& _c;
  std::unordered_map<uint32_t, Station> _st;
};

} // namespace zsim
