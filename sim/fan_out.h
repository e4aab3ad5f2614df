#pragma once
// The air: a transmission gets its id and its trace line, the link model
// gives its verdict for every other registered station, in id order, and
// those that hear it get an RX; the others are counted and traced. What the
// clock in use adds (its loss draw, the RX's instant and sequence, a copy
// kept for resends) is its `Delivery`. Receivers' outcome reports come back here.
#include "hub_counters.h"
#include "hub_registry.h"
#include "hub_trace.h"
#include "link_model.h"
#include "outbox.h"
#include "wire.h"

#include <array>
#include <cstdint>
#include <random>

namespace zsim {

// Tenths of a dB or dBm, as the wire carries them.
int16_t toTenths(double v);
// A TX datagram whose modulation the hub can put on the air, with the hub's own time on air.
bool decodeAired(const uint8_t* buf, size_t len, TxFrame& f);

class FanOut {
public:
  class Delivery {
  public:
    virtual ~Delivery() = default;
    // The draw that decides a lossy link for `to`; `seq` is the sender's sequence of the frame.
    virtual std::mt19937_64& draw(uint32_t sender, uint32_t seq, uint32_t to) = 0;
    // `rx` is complete but for what the clock adds.
    virtual void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) = 0;
  };

  FanOut(const StationRegistry& reg, const LinkModel& model, HubTrace& trace, HubCounters& c)
      : _reg(reg), _model(model), _trace(trace), _c(c) {}

  // `f` from `sender` goes on the air, beginning at `instant` (virtual time;
  // 0 in real time). Returns its transmission id.
  uint32_t air(uint32_t sender, const TxFrame& f, uint64_t instant, Delivery& d);
  // A receiver's report on transmission `o.tx_id`.
  void outcome(uint32_t station, const OutcomeReport& o);

private:
  static constexpr size_t TX_RING = 4096; // transmissions whose sender the trace can still name

  const StationRegistry& _reg;
  const LinkModel& _model;
  HubTrace& _trace;
  HubCounters& _c;
  uint32_t _tx_counter = 0;
  std::array<std::pair<uint32_t, uint32_t>, TX_RING> _tx_from{}; // tx id -> sender
};

// Real time's delivery: one random stream for every loss draw, RX in wire protocol 1.
class RealTimeDelivery : public FanOut::Delivery {
public:
  RealTimeDelivery(Outbox& out, uint64_t rng_seed) : _out(out), _rng(rng_seed) {}
  std::mt19937_64& draw(uint32_t, uint32_t, uint32_t) override { return _rng; }
  void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) override;

private:
  Outbox& _out;
  std::mt19937_64 _rng;
};

} // namespace zsim
