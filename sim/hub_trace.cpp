#include "hub_trace.h"

#include "vclock.h"

#include <algorithm>
#include <ctime>

namespace zsim {

namespace {

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

} // namespace

HubTrace::HubTrace(WallClock wall) : _wall(wall ? wall : wallSeconds) {}

void HubTrace::format() {
  if (!_f) return;
  head(_clock ? _clock->now() : 0, _clock != nullptr);
  _head.raw("\"ev\":\"format\",\"version\":").u(FORMAT_VERSION).raw(",\"detail\":\"").raw(_full ? "full" : "compact")
      .raw("\"}\n");
  fputs(_head.str().c_str(), _f);
  fflush(_f);
}

void HubTrace::tx(uint32_t id, uint32_t sender, const TxFrame& f, const std::vector<Near>& near, uint32_t far) {
  if (!_f) return;
  static const char hex[] = "0123456789abcdef";
  char data[2 * 255 + 1];
  for (unsigned i = 0; i < f.len; i++) {
    data[2 * i] = hex[f.data[i] >> 4];
    data[2 * i + 1] = hex[f.data[i] & 15];
  }
  data[2 * f.len] = 0;
  char sync[5] = {hex[f.mod.sync >> 12 & 15], hex[f.mod.sync >> 8 & 15], hex[f.mod.sync >> 4 & 15],
                  hex[f.mod.sync & 15], 0};
  TraceText& b = _body;
  b.clear();
  b.raw("\"ev\":\"tx\",\"id\":").u(id).raw(",\"from\":").u(sender).raw(",\"freq\":").u(f.mod.freq_hz);
  b.raw(",\"bw\":").u(f.mod.bw_hz).raw(",\"sf\":").u(f.mod.sf).raw(",\"cr\":").u(f.mod.cr);
  b.raw(",\"power\":").i(f.mod.power_dbm).raw(",\"preamble\":").u(f.mod.preamble).raw(",\"sync\":\"").raw(sync);
  b.raw("\",\"crc\":").raw((f.mod.flags & MOD_CRC) ? "true" : "false").raw(",\"airtime_us\":").u(f.mod.airtime_us);
  b.raw(",\"len\":").u(f.len).raw(",\"hex\":\"").raw(data).raw("\",\"near\":[");
  for (size_t k = 0; k < near.size(); k++) {
    if (k) b.ch(',');
    b.ch('[').u(near[k].id).ch(',').tenths(near[k].rssi_dd).ch(',').tenths(near[k].snr_dd).ch(']');
  }
  b.raw("],\"far\":").u(far).raw("}\n");
  line(sender, id);
}

void HubTrace::outcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr) {
  if (!_f) return;
  TraceText& b = _body;
  b.clear();
  b.raw("\"ev\":\"rx\",\"id\":").u(tx_id).raw(",\"from\":");
  if (from == NO_SENDER) b.raw("null");
  else b.u(from);
  b.raw(",\"to\":").u(to).raw(",\"outcome\":\"").raw(outcomeName(outcome)).ch('"');
  if (outcome != OUTCOME_NO_LINK) b.raw(",\"rssi\":").fixed(rssi, 1).raw(",\"snr\":").fixed(snr, 1);
  b.raw("}\n");
  line(to, tx_id);
}

void HubTrace::drop(uint32_t station) {
  if (!_f) return;
  _body.clear();
  _body.raw("\"ev\":\"drop\",\"station\":").u(station).raw("}\n");
  line(station, 0);
}

void HubTrace::head(uint64_t vt, bool with_vt) {
  _head.clear();
  _head.raw("{\"t\":").fixed(_wall(), 6).ch(',');
  if (with_vt) _head.raw("\"vt\":").u(vt).ch(',');
}

void HubTrace::line(uint32_t station, uint32_t tx_id) {
  if (!_clock) {
    head(0, false);
    fputs(_head.str().c_str(), _f);
    fputs(_body.str().c_str(), _f);
    return;
  }
  uint64_t vt = _at != CLOCK ? _at : _clock->now();
  head(vt, true);
  _lines.push_back({vt, station, tx_id, _line_n++, _head.str() + _body.str()});
}

bool HubTrace::Line::operator<(const Line& o) const {
  if (vt != o.vt) return vt < o.vt;
  if (station != o.station) return station < o.station;
  if (tx_id != o.tx_id) return tx_id < o.tx_id;
  return n < o.n;
}

void HubTrace::sync() {
  if (_f && !_clock) fflush(_f);
}

void HubTrace::flush(uint64_t before) {
  if (!_f || _lines.empty()) return;
  std::stable_sort(_lines.begin(), _lines.end());
  size_t n = 0;
  while (n < _lines.size() && _lines[n].vt < before) fputs(_lines[n++].text.c_str(), _f);
  _lines.erase(_lines.begin(), _lines.begin() + (ptrdiff_t)n);
  fflush(_f);
}

} // namespace zsim
