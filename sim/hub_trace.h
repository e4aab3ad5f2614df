#pragma once
// The hub's JSON trace: a format event when the hub starts, one line per
// transmission (with the receivers it reached and a count of the others),
// per outcome a receiving chip reports, per hub `loss` and per dropped
// station; full detail adds the hub's `no_link` and far `below_sensitivity`.
// Real time writes each line at once; virtual time adds the instant and
// holds the lines back until their instant is complete, then writes them in
// order of (instant, station, transmission).
#include "trace_text.h"
#include "wire.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zsim {

class VirtualClock;

class HubTrace {
public:
  static constexpr uint32_t NO_SENDER = UINT32_MAX; // the hub no longer knows it
  static constexpr uint64_t CLOCK = UINT64_MAX;
  static constexpr unsigned FORMAT_VERSION = 2;
  using WallClock = double (*)(); // seconds since 1970

  // A receiver the frame was delivered to, with the figures it got.
  struct Near {
    uint32_t id;
    int16_t rssi_dd, snr_dd;
  };

  explicit HubTrace(WallClock wall = nullptr);

  void setFile(FILE* f) { _f = f; }
  bool on() const { return _f != nullptr; }
  // Full detail: the hub's no_link and far below_sensitivity outcomes get lines too.
  void setFull(bool full) { _full = full; }
  bool full() const { return _full; }
  // From now on lines carry the clock's instant and wait for it to close.
  void setClock(const VirtualClock* clock) { _clock = clock; }
  // The instant of the lines traced next; CLOCK: the clock's own.
  void at(uint64_t instant) { _at = instant; }

  // Opens the hub's session in the file; written at once, ahead of anything held back.
  void format();
  void tx(uint32_t id, uint32_t sender, const TxFrame& f, const std::vector<Near>& near, uint32_t far);
  void outcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr);
  void drop(uint32_t station);

  // Real time: the lines written so far reach the file.
  void sync();
  // Virtual time: writes out the lines held back of the instants before `before` (all by default).
  void flush(uint64_t before = UINT64_MAX);

private:
  struct Line {
    uint64_t vt;
    uint32_t station, tx_id, n;
    std::string text;
    bool operator<(const Line& o) const;
  };
  // The line whose fields after "t" (and "vt") are in `_body`.
  void line(uint32_t station, uint32_t tx_id);
  void head(uint64_t vt, bool with_vt);

  WallClock _wall;
  FILE* _f = nullptr;
  bool _full = false;
  const VirtualClock* _clock = nullptr;
  uint64_t _at = CLOCK;
  std::vector<Line> _lines;
  uint32_t _line_n = 0;
  TraceText _head, _body;
};

} // namespace zsim
