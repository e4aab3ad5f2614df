#pragma once
// The hub's virtual-time side (wire protocol 2): refusing version 1, what a
// WELCOME adds, upward sequences, the frames waiting for their instant to
// close, the clock's steps (grants and deliveries) and dropping silent
// stations. The clock decides; this sends what it decides.
#include "fan_out.h"
#include "hub_counters.h"
#include "hub_registry.h"
#include "hub_trace.h"
#include "outbox.h"
#include "vclock.h"
#include "vt_link.h"
#include "wire.h"

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace zsim {

class VirtualTime {
public:
  using MonoClock = uint64_t (*)();
  struct Options {
    uint64_t seed = 0;
    uint64_t epoch = 0;
    VirtualClock::Options clock;
  };

  VirtualTime(const Options& o, StationRegistry& reg, FanOut& air, HubTrace& trace, Outbox& out, HubCounters& c,
              MonoClock mono);

  VirtualClock& clock() { return _clock; }
  // The instant the lines of this instant's deliveries belong at: past the
  // clock when a station that ran ahead sent their frames, where the clock
  // would have been had the hub granted that station's event itself. Set
  // only once the frames go out, so the arrival order of datagrams never shows.
  uint64_t traceInstant() const { return std::max(_clock.now(), _ahead); }

  // A version-1 datagram: a HELLO gets REFUSED, the rest is dropped.
  void refuse(const WireHeader& h, const uint8_t* buf, size_t len, const sockaddr_in& from, uint64_t now);
  // A registration (`fresh`: new, or from a new address); fills in virtual time's part of the WELCOME.
  void join(uint32_t id, bool fresh, uint64_t now, Welcome& w);
  // Any datagram of a station is a sign of life for the clock.
  void heard(uint32_t id, uint64_t now) { _clock.heard(id, now); }
  void transmit(uint32_t id, const TxFrame& f);
  // Whether an upward sequenced datagram is the next one (not a duplicate, not after a gap).
  bool upArrived(uint32_t id, uint32_t seq) { return _clock.upArrived(id, seq); }
  void idle(uint32_t id, const IdleReport& r, const sockaddr_in& from, uint64_t now);
  // Lets the clock go as far as it can; returns how long the hub may wait
  // before trying again while it paces (ms), or -1.
  int pump();
  // Drops silent stations and reports version-1 ones.
  void expire(uint64_t now);

private:
  // Virtual time's part of a delivery: a loss draw from the seed, the frame
  // and the receiver alone, and a sequenced RX kept for resends.
  class Delivery : public FanOut::Delivery {
  public:
    explicit Delivery(VirtualTime& vt) : _vt(vt) {}
    std::mt19937_64& draw(uint32_t tx_id, uint32_t sender, uint32_t seq, uint32_t to) override;
    void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) override;

  private:
    VirtualTime& _vt;
    std::mt19937_64 _draw;
  };
  struct Pending {
    TxFrame f;
    std::array<uint8_t, 256> data;
  };

  void deliver(const VirtualClock::Frame& f);
  void reportRefused(uint64_t now);

  uint64_t _seed, _epoch, _silent_us;
  VirtualClock _clock;
  StationRegistry& _reg;
  FanOut& _air;
  HubTrace& _trace;
  Outbox& _out;
  HubCounters& _c;
  MonoClock _mono;
  VtLink _link;
  Delivery _delivery;
  std::vector<Pending> _pending; // TX waiting for their instant to close
  uint64_t _ahead = 0;           // see traceInstant()
  uint64_t _ahead_pending = 0;   // of the frames waiting for delivery
  std::set<uint32_t> _refused_ids; // reported already
  // Refused version-1 HELLOs: reported unless the station comes back in version 2 soon.
  std::map<uint32_t, std::pair<uint64_t, sockaddr_in>> _refused_pending;
};

} // namespace zsim
