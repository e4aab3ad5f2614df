#include "fan_out.h"

#include "lora.h"

#include <cmath>

namespace zsim {

int16_t toTenths(double v) { return (int16_t)std::lround(std::fmax(-3276.0, std::fmin(3276.0, v)) * 10); }

bool decodeAired(const uint8_t* buf, size_t len, TxFrame& f) {
  if (!decodeTx(buf, len, f)) return false;
  double bw = bandwidthFromRoundedHz(f.mod.bw_hz);
  if (bw == 0) return false;
  // The air time is the hub's own figure, not the sender's word.
  f.mod.airtime_us = timeOnAirMicros(f.mod.sf, bw, (uint8_t)(f.mod.cr - 4), f.mod.flags & MOD_LDRO,
                                     f.mod.flags & MOD_IMPLICIT, f.mod.flags & MOD_CRC, f.mod.preamble, f.len);
  return true;
}

uint32_t FanOut::air(uint32_t sender, const TxFrame& f, uint64_t instant, Delivery& d) {
  _c.tx++;
  uint32_t id = ++_tx_counter;
  if (id == 0) id = ++_tx_counter;
  _tx_from[id % TX_RING] = {id, sender};
  _trace.tx(id, sender, f);
  RxFrame rx;
  rx.tx_id = id;
  rx.from = sender;
  rx.mod = f.mod;
  rx.len = f.len;
  rx.data = f.data;
  rx.instant = instant;
  for (const auto& [to, st] : _reg) {
    if (to == sender) continue;
    LinkModel::Reception r = _model.hear(sender, to, f.mod, d.draw(sender, f.seq, to));
    if (!r.deliver) {
      _c.outcome[r.outcome]++;
      _trace.outcome(id, sender, to, r.outcome, r.rssi, r.snr);
      continue;
    }
    rx.rssi_dd = toTenths(r.rssi);
    rx.snr_dd = toTenths(r.snr);
    d.send(to, st.addr, rx);
    _c.deliveries++;
  }
  return id;
}

void FanOut::outcome(uint32_t station, const OutcomeReport& o) {
  _c.outcome[o.outcome]++;
  if (!_trace.on()) return;
  const auto& e = _tx_from[o.tx_id % TX_RING];
  uint32_t from = e.first == o.tx_id ? e.second : HubTrace::NO_SENDER;
  _trace.outcome(o.tx_id, from, station, o.outcome, o.rssi_dd / 10.0, o.snr_dd / 10.0);
}

void RealTimeDelivery::send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) {
  uint8_t buf[WIRE_MAX];
  _out.send(buf, encodeRx(buf, to, rx), addr);
}

} // namespace zsim
