/*
 * Carries one transmission from the sender's datagram to its receivers. decodeAired() readies the
 * frame, then air() numbers it, asks the link model about the other stations and hands the frame
 * to the Delivery for those that hear it. Trace lines are gathered during that pass and written
 * after it. air() also notes sender and start in a ring, where outcome() looks them up when a
 * receiver reports later.
 */
#include "fan_out.h"

#include "lora.h"

#include <cmath>

namespace zsim {

// Clamping comes before scaling so that the result fits 16 bits: 5000 becomes 3276 and then 32760.
// Halves round away from zero, so -7.25 gives -73.
int16_t toTenths(double v) { return (int16_t)std::lround(std::fmax(-3276.0, std::fmin(3276.0, v)) * 10); }

bool decodeAired(const uint8_t* buf, size_t len, TxFrame& f) {
  if (!decodeTx(buf, len, f)) return false;
  double bw = bandwidthFromRoundedHz(f.mod.bw_hz);
  // Zero means the rounded bandwidth matched none that is known, and without one no air time can
  // be worked out.
  if (bw == 0) return false;
  // The air time is the hub's own figure, not the sender's word.
  f.mod.airtime_us = timeOnAirMicros(f.mod.sf, bw, (uint8_t)(f.mod.cr - 4), f.mod.flags & MOD_LDRO,
                                     f.mod.flags & MOD_IMPLICIT, f.mod.flags & MOD_CRC, f.mod.preamble, f.len);
  return true;
}

uint64_t splitMix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

namespace {

// The delivery's draw for one receiver, asked for only by a lossy link.
struct ReceiverDraw : LossDraw {
  FanOut::Delivery& d;
  uint32_t tx_id, sender, seq, to;
  ReceiverDraw(FanOut::Delivery& d, uint32_t tx_id, uint32_t sender, uint32_t seq, uint32_t to)
      : d(d), tx_id(tx_id), sender(sender), seq(seq), to(to) {}
  std::mt19937_64& rng() override { return d.draw(tx_id, sender, seq, to); }
};

} // namespace

uint32_t FanOut::air(uint32_t sender, const TxFrame& f, uint64_t instant, Delivery& d) {
  _c.tx++;
  uint32_t id = ++_tx_counter;
  // Zero is skipped when the 32-bit counter wraps, so no transmission gets the id that unused ring
  // slots hold.
  if (id == 0) id = ++_tx_counter;
  _aired[id % TX_RING] = {id, sender, instant};
  RxFrame rx;
  rx.tx_id = id;
  rx.from = sender;
  rx.mod = f.mod;
  rx.len = f.len;
  rx.data = f.data;
  rx.instant = instant;
  // `full` is only ever set while tracing, so the tests below need not check both.
  bool tracing = _trace.on(), full = tracing && _trace.full();
  _near.clear();
  _hub_lines.clear();
  uint32_t visited = 0, lost = 0;
  auto visit = [&](uint32_t to, const StationRegistry::Station& st) {
    visited++;
    ReceiverDraw draw(d, id, sender, f.seq, to);
    LinkModel::Reception r = _model.hear(sender, to, f.mod, draw);
    if (!r.deliver) {
      _c.outcome[r.outcome]++;
      if (r.outcome == OUTCOME_LOSS) lost++;
      // Short of a full trace only losses get a line of their own; the other misses go into the
      // total of the transmission's line.
      if (tracing && (full || r.outcome == OUTCOME_LOSS)) _hub_lines.push_back({to, r.outcome, r.rssi, r.snr});
      return;
    }
    rx.rssi_dd = toTenths(r.rssi);
    rx.snr_dd = toTenths(r.snr);
    // A station that hears nothing stays among the frame's receivers, with no outcome.
    if (!(st.features & FEATURE_TRANSMIT_ONLY)) {
      d.send(to, st.addr, rx);
      _c.deliveries++;
    }
    if (tracing) _near.push_back({to, rx.rssi_dd, rx.snr_dd});
  };
  // A sender that is not in the registry must not be subtracted, or the totals below come out one
  // short.
  uint32_t others = (uint32_t)_reg.size() - (_reg.find(sender) ? 1 : 0);
  if (_use_cells && !full && _cells.find(sender, f.mod, _found)) {
    for (const ReceiverCells::Candidate& c : _found.list) visit(c.id, *c.st);
    // Those left out are no_link or far below, as a visit would have found them.
    uint32_t skipped = others - visited;
    // With 9 others, 4 visited and 3 skipped as no_link, 5 were skipped and the remaining 2 count
    // as below sensitivity.
    _c.outcome[OUTCOME_NO_LINK] += _found.skipped_no_link;
    _c.outcome[OUTCOME_BELOW_SENSITIVITY] += skipped - _found.skipped_no_link;
  } else {
    for (const auto& [to, st] : _reg)
      if (to != sender) visit(to, st);
  }
  if (tracing) {
    // The last argument is how many neither heard the frame nor lost it: 9 others, 3 near and 1
    // lost leave 5.
    _trace.tx(id, sender, f, _near, others - (uint32_t)_near.size() - lost);
    for (const HubLine& l : _hub_lines) _trace.outcome(id, sender, l.to, l.outcome, l.rssi, l.snr);
  }
  return id;
}

void FanOut::outcome(uint32_t station, const OutcomeReport& o) {
  _c.outcome[o.outcome]++;
  if (!_trace.on()) return;
  const Aired& a = _aired[o.tx_id % TX_RING];
  // A slot is reused after 4096 transmissions: id 5000 overwrites 904, whose late reports are then
  // traced with no sender and instant 0.
  bool known = a.id == o.tx_id;
  _trace.reported(o.tx_id, known ? a.sender : HubTrace::NO_SENDER, station, o.outcome, o.rssi_dd, o.snr_dd,
                  known ? a.instant : 0);
}

std::mt19937_64& RealTimeDelivery::draw(uint32_t tx_id, uint32_t, uint32_t, uint32_t to) {
  // Seeding anew on each call makes the draw depend on the seed, transmission and receiver alone,
  // not on the order of visits. The offset keeps equal `tx_id` and `to` from cancelling in the
  // XOR. The engine is shared, so a returned reference serves only until the next call.
  _rng.seed(splitMix64(_seed ^ splitMix64(tx_id) ^ splitMix64((uint64_t)to + 0x5A45)));
  return _rng;
}

void RealTimeDelivery::send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) {
  uint8_t buf[WIRE_MAX];
  _out.send(buf, encodeRx(buf, to, rx), addr);
}

} // namespace zsim
