#pragma once
// The hub's JSON trace: a format event when the hub starts, one record per
// transmission, per outcome a receiving chip reports that the record could
// not hold, per hub `loss` and per dropped station; full detail adds the
// hub's `no_link` and far `below_sensitivity` and keeps every outcome a line.
//
// Compact detail folds the receivers' outcomes into the transmission's own
// record, so the record waits until they are in: on virtual time until its
// receivers reported or the clock passed the frame's end, in real time until
// they reported or the frame ended GRACE_S ago. An outcome that comes later
// gets its line. Lines behind a waiting record wait with it, so the file
// keeps its order. Virtual time adds the instant to every line and writes
// them in an order of their own, whatever the order datagrams came in: by
// instant, then transmission (by sender and id; its own line first, then
// its receivers' by receiver), and a dropped station's by station.
#include "trace_text.h"
#include "wire.h"

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace zsim {

class VirtualClock;

class HubTrace {
public:
  static constexpr uint32_t NO_SENDER = UINT32_MAX; // the hub no longer knows it
  static constexpr uint64_t CLOCK = UINT64_MAX;
  static constexpr unsigned FORMAT_VERSION = 3;
  // Real time: how long after its frame's end a record waits for its receivers.
  static constexpr double GRACE_S = 0.25;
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
  // An outcome the hub decided.
  void outcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr);
  // An outcome a receiver reported: into its transmission's record while that waits, else a line.
  // Virtual time traces it no earlier than its frame's `start`: a station
  // granted in one step with the sender reports at the step's instant.
  void reported(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, int16_t rssi_dd, int16_t snr_dd,
                uint64_t start = 0);
  void drop(uint32_t station);

  // Real time: the lines ready so far reach the file.
  void sync();
  // Real time: ms until a waiting record is written anyway (-1: none waits).
  int waitMs() const;
  // Virtual time: writes out the lines held back of the instants before
  // `before` (all by default); `force` writes waiting records as they are.
  void flush(uint64_t before = UINT64_MAX, bool force = true);
  // Virtual time: every line of an instant before this one is on file.
  uint64_t tracedBefore() const { return _traced_before; }

private:
  struct Line {
    uint64_t vt;
    uint32_t station, tx_id; // a transmission's sender, or the dropped station
    uint64_t receiver;       // 0, or 1 + the receiver of an outcome
    uint32_t n;
    std::string text; // empty: the record of transmission tx_id
    bool operator<(const Line& o) const;
  };
  // A receiver in a waiting record; `code` 0 unless its outcome is in the record.
  struct Heard {
    Near near;
    char code;
    bool answered;    // its report is in, here or in a line of its own
    bool at_end;      // the outcome came at the frame's end
    int64_t after_us; // of the outcome after the frame's start
  };
  struct Record {
    std::string text; // the line up to the receivers
    uint64_t start, end; // virtual instants
    double t, due;       // real time: its wall time, and when it is written anyway
    std::vector<Heard> near;
    uint32_t far, missing;
  };
  // The line whose fields after "t" (and "vt") are in `_body`.
  void line(uint32_t station, uint32_t tx_id, uint64_t receiver = 0, uint64_t not_before = 0);
  void outcomeLine(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr,
                   uint64_t not_before);
  void head(uint64_t vt, bool with_vt, double wall);
  uint64_t instant() const;
  void txText(uint32_t id, uint32_t sender, const TxFrame& f);
  void write(const Line& l);
  // Real time: writes the lines from the front as far as none waits.
  void drain(bool force);

  WallClock _wall;
  FILE* _f = nullptr;
  bool _full = false;
  const VirtualClock* _clock = nullptr;
  uint64_t _at = CLOCK;
  std::deque<Line> _lines; // in real time in the order traced
  size_t _sorted = 0;      // virtual time: the front part already in order
  std::unordered_map<uint32_t, Record> _open;
  uint32_t _line_n = 0;
  uint64_t _traced_before = 0;
  TraceText _head, _body, _record;
};

} // namespace zsim
