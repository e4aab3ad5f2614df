#pragma once
// The hub's JSON trace: one line per transmission, per receiver outcome and
// per dropped station. Real time writes each line at once; virtual time adds
// the instant and holds the lines back until their instant is complete, then
// writes them in order of (instant, station, transmission).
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
  using WallClock = double (*)(); // seconds since 1970

  explicit HubTrace(WallClock wall = nullptr);

  void setFile(FILE* f) { _f = f; }
  bool on() const { return _f != nullptr; }
  // From now on lines carry the clock's instant and wait for it to close.
  void setClock(const VirtualClock* clock) { _clock = clock; }
  // The instant of the lines traced next; CLOCK: the clock's own.
  void at(uint64_t instant) { _at = instant; }

  void tx(uint32_t id, uint32_t sender, const TxFrame& f);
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
  void line(uint32_t station, uint32_t tx_id, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  WallClock _wall;
  FILE* _f = nullptr;
  const VirtualClock* _clock = nullptr;
  uint64_t _at = CLOCK;
  std::vector<Line> _lines;
  uint32_t _line_n = 0;
};

} // namespace zsim
