#include "hub_trace.h"

#include "vclock.h"

#include <algorithm>
#include <cstdarg>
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

void HubTrace::tx(uint32_t id, uint32_t sender, const TxFrame& f) {
  if (!_f) return;
  static const char hex[] = "0123456789abcdef";
  char data[2 * 255 + 1];
  for (unsigned i = 0; i < f.len; i++) {
    data[2 * i] = hex[f.data[i] >> 4];
    data[2 * i + 1] = hex[f.data[i] & 15];
  }
  data[2 * f.len] = 0;
  line(sender, id,
       "\"ev\":\"tx\",\"id\":%u,\"from\":%u,\"freq\":%u,\"bw\":%u,\"sf\":%u,\"cr\":%u,"
       "\"power\":%d,\"preamble\":%u,\"sync\":\"%04x\",\"crc\":%s,\"airtime_us\":%u,\"len\":%u,"
       "\"hex\":\"%s\"}\n",
       id, sender, f.mod.freq_hz, f.mod.bw_hz, f.mod.sf, f.mod.cr, f.mod.power_dbm, f.mod.preamble, f.mod.sync,
       (f.mod.flags & MOD_CRC) ? "true" : "false", f.mod.airtime_us, f.len, data);
}

void HubTrace::outcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr) {
  if (!_f) return;
  char from_txt[16] = "null";
  if (from != NO_SENDER) snprintf(from_txt, sizeof from_txt, "%u", from);
  if (outcome == OUTCOME_NO_LINK)
    line(to, tx_id, "\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\"}\n", tx_id, from_txt, to,
         outcomeName(outcome));
  else
    line(to, tx_id,
         "\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\",\"rssi\":%.1f,"
         "\"snr\":%.1f}\n",
         tx_id, from_txt, to, outcomeName(outcome), rssi, snr);
}

void HubTrace::drop(uint32_t station) {
  if (_f) line(station, 0, "\"ev\":\"drop\",\"station\":%u}\n", station);
}

void HubTrace::line(uint32_t station, uint32_t tx_id, const char* fmt, ...) {
  char body[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  if (!_clock) {
    fprintf(_f, "{\"t\":%.6f,%s", _wall(), body);
    return;
  }
  uint64_t vt = _at != CLOCK ? _at : _clock->now();
  char head[96];
  snprintf(head, sizeof head, "{\"t\":%.6f,\"vt\":%llu,", _wall(), (unsigned long long)vt);
  _lines.push_back({vt, station, tx_id, _line_n++, std::string(head) + body});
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
