#include "hub_trace.h"

#include "vclock.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace zsim {

namespace {

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// The code of a chip's outcome in a record, by its wire number; 0: it has none.
char outcomeCode(uint8_t outcome) {
  static const char codes[] = {'r', 'c', 'b', 'o', 'n', 't'};
  return outcome < sizeof codes ? codes[outcome] : 0;
}

} // namespace

HubTrace::HubTrace(WallClock wall) : _wall(wall ? wall : wallSeconds) {}

void HubTrace::format() {
  if (!_f) return;
  head(_clock ? _clock->now() : 0, _clock != nullptr, _wall());
  _head.raw("\"ev\":\"format\",\"version\":").u(FORMAT_VERSION).raw(",\"detail\":\"").raw(_full ? "full" : "compact")
      .raw("\"}\n");
  fputs(_head.str().c_str(), _f);
  fflush(_f);
}

void HubTrace::txText(uint32_t id, uint32_t sender, const TxFrame& f) {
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
}

void HubTrace::tx(uint32_t id, uint32_t sender, const TxFrame& f, const std::vector<Near>& near, uint32_t far) {
  if (!_f) return;
  txText(id, sender, f);
  if (_full || near.empty()) {
    for (size_t k = 0; k < near.size(); k++) {
      if (k) _body.ch(',');
      _body.ch('[').u(near[k].id).ch(',').tenths(near[k].rssi_dd).ch(',').tenths(near[k].snr_dd).ch(']');
    }
    _body.raw("],\"far\":").u(far).raw("}\n");
    line(sender, id);
    return;
  }
  Record r;
  r.start = instant();
  r.t = _wall();
  head(r.start, _clock != nullptr, r.t);
  r.text = _head.str() + _body.str();
  // The chips end a frame as they do: at least a µs after its start.
  r.end = r.start + std::max<uint32_t>(f.mod.airtime_us, 1);
  r.due = r.t + f.mod.airtime_us / 1e6 + GRACE_S;
  r.near.reserve(near.size());
  for (const Near& n : near) r.near.push_back({n, 0, false, false, 0});
  r.far = far;
  r.missing = (uint32_t)near.size();
  _open[id] = std::move(r);
  _lines.push_back({_open[id].start, sender, id, 0, _line_n++, std::string()});
}

void HubTrace::outcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr) {
  if (_f) outcomeLine(tx_id, from, to, outcome, rssi, snr, 0);
}

void HubTrace::outcomeLine(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr,
                           uint64_t not_before) {
  TraceText& b = _body;
  b.clear();
  b.raw("\"ev\":\"rx\",\"id\":").u(tx_id).raw(",\"from\":");
  if (from == NO_SENDER) b.raw("null");
  else b.u(from);
  b.raw(",\"to\":").u(to).raw(",\"outcome\":\"").raw(outcomeName(outcome)).ch('"');
  if (outcome != OUTCOME_NO_LINK) b.raw(",\"rssi\":").fixed(rssi, 1).raw(",\"snr\":").fixed(snr, 1);
  b.raw("}\n");
  line(from, tx_id, (uint64_t)to + 1, not_before);
}

void HubTrace::reported(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, int16_t rssi_dd,
                        int16_t snr_dd, uint64_t start) {
  if (!_f) return;
  auto it = _open.find(tx_id);
  char code = outcomeCode(outcome);
  if (it != _open.end() && code) {
    Record& r = it->second;
    auto h = std::lower_bound(r.near.begin(), r.near.end(), to,
                              [](const Heard& x, uint32_t id) { return x.near.id < id; });
    if (h != r.near.end() && h->near.id == to && !h->answered) {
      h->answered = true;
      // Only what the record can say exactly: the figures it already has.
      if (h->near.rssi_dd == rssi_dd && h->near.snr_dd == snr_dd) {
        h->code = code;
        h->after_us = _clock ? (int64_t)(std::max(instant(), r.start) - r.start) : std::llround((_wall() - r.t) * 1e6);
        h->at_end = h->after_us == (int64_t)(r.end - r.start);
      } else {
        outcomeLine(tx_id, from, to, outcome, rssi_dd / 10.0, snr_dd / 10.0, r.start);
      }
      if (--r.missing == 0 && !_clock) drain(false);
      return;
    }
  }
  outcomeLine(tx_id, from, to, outcome, rssi_dd / 10.0, snr_dd / 10.0, start);
}

void HubTrace::drop(uint32_t station) {
  if (!_f) return;
  _body.clear();
  _body.raw("\"ev\":\"drop\",\"station\":").u(station).raw("}\n");
  line(station, 0);
}

uint64_t HubTrace::instant() const {
  if (!_clock) return 0;
  return _at != CLOCK ? _at : _clock->now();
}

void HubTrace::head(uint64_t vt, bool with_vt, double wall) {
  _head.clear();
  _head.raw("{\"t\":").fixed(wall, 6).ch(',');
  if (with_vt) _head.raw("\"vt\":").u(vt).ch(',');
}

void HubTrace::line(uint32_t station, uint32_t tx_id, uint64_t receiver, uint64_t not_before) {
  uint64_t vt = std::max(instant(), not_before);
  head(vt, _clock != nullptr, _wall());
  if (!_clock && _lines.empty()) {
    fputs(_head.str().c_str(), _f);
    fputs(_body.str().c_str(), _f);
    return;
  }
  _lines.push_back({vt, station, tx_id, receiver, _line_n++, _head.str() + _body.str()});
}

void HubTrace::write(const Line& l) {
  if (!l.text.empty()) {
    fputs(l.text.c_str(), _f);
    return;
  }
  auto it = _open.find(l.tx_id);
  if (it == _open.end()) return;
  const Record& r = it->second;
  TraceText& b = _record;
  b.clear();
  b.raw(r.text.c_str());
  for (size_t k = 0; k < r.near.size(); k++) {
    const Heard& h = r.near[k];
    if (k) b.ch(',');
    b.ch('[').u(h.near.id).ch(',').tenths(h.near.rssi_dd).ch(',').tenths(h.near.snr_dd);
    if (h.code) {
      b.raw(",\"").ch(h.code).ch('"');
      if (!h.at_end) b.ch(',').i(h.after_us);
    }
    b.ch(']');
  }
  b.raw("],\"far\":").u(r.far).raw("}\n");
  fputs(b.str().c_str(), _f);
  _open.erase(it);
}

bool HubTrace::Line::operator<(const Line& o) const {
  if (vt != o.vt) return vt < o.vt;
  if (station != o.station) return station < o.station;
  if (tx_id != o.tx_id) return tx_id < o.tx_id;
  if (receiver != o.receiver) return receiver < o.receiver;
  return n < o.n;
}

void HubTrace::drain(bool force) {
  double now = -1;
  while (!_lines.empty()) {
    const Line& l = _lines.front();
    if (!force && l.text.empty()) {
      auto it = _open.find(l.tx_id);
      if (it != _open.end() && it->second.missing) {
        if (now < 0) now = _wall();
        if (now < it->second.due) return;
      }
    }
    write(l);
    _lines.pop_front();
  }
}

void HubTrace::sync() {
  if (!_f || _clock) return;
  drain(false);
  fflush(_f);
}

int HubTrace::waitMs() const {
  if (_clock || _lines.empty() || !_lines.front().text.empty()) return -1;
  auto it = _open.find(_lines.front().tx_id);
  if (it == _open.end()) return 0;
  double ms = std::ceil((it->second.due - _wall()) * 1000);
  return ms <= 0 ? 0 : (int)std::min(ms, 60000.0);
}

void HubTrace::flush(uint64_t before, bool force) {
  if (!_f) return;
  if (!_clock) {
    drain(true);
    fflush(_f);
    return;
  }
  if (_sorted < _lines.size()) {
    auto mid = _lines.begin() + (ptrdiff_t)_sorted;
    std::stable_sort(mid, _lines.end());
    std::inplace_merge(_lines.begin(), mid, _lines.end());
    _sorted = _lines.size();
  }
  uint64_t traced = before;
  size_t n = 0;
  for (; n < _lines.size(); n++) {
    const Line& l = _lines[n];
    if (l.vt >= before) break;
    if (!force && l.text.empty()) {
      auto it = _open.find(l.tx_id);
      // Every chip reports by the frame's end, so one that ended before `before` waits for nobody.
      if (it != _open.end() && it->second.missing && it->second.end >= before) {
        traced = l.vt;
        break;
      }
    }
    write(l);
  }
  _lines.erase(_lines.begin(), _lines.begin() + (ptrdiff_t)n);
  _sorted -= n;
  _traced_before = std::max(_traced_before, traced);
  if (n) fflush(_f);
}

} // namespace zsim
