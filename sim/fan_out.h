#pragma once
// The air: a transmission gets its id, the link model gives its verdict for
// the other registered stations, in id order, and those that hear it get an
// RX; the others are counted, and traced when the trace asks for them.
// Among positioned stations only those within a frame's reach are visited
// (ReceiverCells) unless the trace wants every verdict. What the clock in use
// adds (its loss draw, the RX's instant and sequence, a copy kept for
// resends) is its `Delivery`. Receivers' outcome reports come back here.
#include "hub_counters.h"
#include "hub_registry.h"
#include "hub_trace.h"
#include "link_model.h"
#include "outbox.h"
#include "receiver_cells.h"
#include "wire.h"

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace zsim {

// Tenths of a dB or dBm, as the wire carries them.
int16_t toTenths(double v);
// A TX datagram whose modulation the hub can put on the air, with the hub's own time on air.
bool decodeAired(const uint8_t* buf, size_t len, TxFrame& f);
// SplitMix64: one well-mixed value from any 64-bit input.
uint64_t splitMix64(uint64_t x);

class FanOut {
public:
  class Delivery {
  public:
    virtual ~Delivery() = default;
    // The draw that decides a lossy link of transmission `tx_id` for `to`;
    // `seq` is the sender's sequence of the frame. Each (transmission,
    // receiver) has its own, so leaving a receiver out changes no other.
    virtual std::mt19937_64& draw(uint32_t tx_id, uint32_t sender, uint32_t seq, uint32_t to) = 0;
    // `rx` is complete but for what the clock adds.
    virtual void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) = 0;
  };

  FanOut(const StationRegistry& reg, const LinkModel& model, HubTrace& trace, HubCounters& c)
      : _reg(reg), _model(model), _trace(trace), _c(c), _cells(reg, model) {}

  // `f` from `sender` goes on the air, beginning at `instant` (virtual time;
  // 0 in real time). Returns its transmission id.
  uint32_t air(uint32_t sender, const TxFrame& f, uint64_t instant, Delivery& d);
  // A receiver's report on transmission `o.tx_id`.
  void outcome(uint32_t station, const OutcomeReport& o);
  // Off: every station is visited for every frame (the index's reference).
  void useCells(bool on) { _use_cells = on; }

private:
  static constexpr size_t TX_RING = 4096; // transmissions whose sender and start the trace can still name

  // A verdict the hub traces itself, written after the transmission's line.
  struct HubLine {
    uint32_t to;
    uint8_t outcome;
    double rssi, snr;
  };

  const StationRegistry& _reg;
  const LinkModel& _model;
  HubTrace& _trace;
  HubCounters& _c;
  ReceiverCells _cells;
  bool _use_cells = true;
  uint32_t _tx_counter = 0;
  struct Aired {
    uint32_t id, sender;
    uint64_t instant;
  };
  std::array<Aired, TX_RING> _aired{}; // by tx id
  // Kept from frame to frame for their capacity.
  ReceiverCells::Found _found;
  std::vector<HubTrace::Near> _near;
  std::vector<HubLine> _hub_lines;
};

// Real time's delivery: loss draws from a seed of the hub's, RX in wire protocol 1.
class RealTimeDelivery : public FanOut::Delivery {
public:
  RealTimeDelivery(Outbox& out, uint64_t rng_seed) : _out(out), _seed(rng_seed) {}
  std::mt19937_64& draw(uint32_t tx_id, uint32_t sender, uint32_t seq, uint32_t to) override;
  void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) override;

private:
  Outbox& _out;
  uint64_t _seed;
  std::mt19937_64 _rng;
};

} // namespace zsim
