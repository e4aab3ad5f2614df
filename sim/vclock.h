#pragma once
// The hub's virtual clock (docs/ETHER.md, "Virtual time"): which station may
// go on, when the clock moves and to which instant, the order of deliveries
// within an instant, and who is dropped for silence. No sockets: the hub feeds
// it what arrived and sends what it decides. Real times are µs of a monotonic
// clock, virtual instants µs from 0.
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace zsim {

class VirtualClock {
public:
  static constexpr uint64_t NO_WORK = UINT64_MAX;
  static constexpr uint64_t DEFAULT_LOOKAHEAD_US = 1000;
  // A granted station runs its own events at most this far past the clock
  // without asking: the clock, a hold and the trace stay close behind.
  static constexpr uint64_t MAX_RUN_AHEAD_US = 100000;

  struct Options {
    uint32_t expect = 1;             // stations to wait for before the clock leaves 0 (0: none)
    double speed = 0;                // virtual seconds per real second; 0: as fast as possible
    uint64_t silent_us = 5000000;    // a station not heard this long is dropped
    uint64_t lookahead_us = DEFAULT_LOOKAHEAD_US; // stations due this soon after the earliest go on together
    bool run_ahead = true; // grants carry a horizon (see Step::horizons)
  };

  // A station's "idle until T" report.
  struct Idle {
    uint32_t number = 0;    // report count; older or repeated reports are ignored
    uint32_t up_sent = 0;   // last TX/OUTCOME sequence the station sent
    uint32_t down_done = 0; // last RX/GRANT sequence it handled
    uint64_t local = 0;     // its clock when it reported
    uint64_t until = NO_WORK;
    uint8_t cause = 0; // why it reports `until` (a WakeCause), for counting
  };
  enum class Report { Accepted, Ignored, Stale, Unknown };

  // A transmission waiting for the close of its instant.
  struct Frame {
    uint64_t instant = 0;
    uint32_t sender = 0;
    uint32_t seq = 0;
    uint32_t slot = 0; // the hub's own reference
    bool operator<(const Frame& o) const;
  };

  struct Step {
    enum Kind {
      Nothing, // not every station is idle, paused, held, or no work anywhere
      Deliver, // `frames` close the current instant, in delivery order
      Grant,   // the clock moved to `instant`; `stations` go on, each at its own of `instants`
      Hold,    // the clock reached a pending command's instant and holds for it
      Pace,    // allowed to move only after `wait_us` more real time
    } kind = Nothing;
    uint64_t instant = 0;
    uint64_t wait_us = 0;
    std::vector<uint32_t> stations; // Grant: in station order, already busy
    std::vector<uint32_t> seqs;     // Grant: the down-sequence of each one's GRANT
    std::vector<uint64_t> instants; // Grant: the instant each one goes on at (its own "until")
    std::vector<uint8_t> causes;    // Grant: why each one asked for it
    // Grant: each one may run its own events before this instant without
    // asking again (0: none). Nothing can reach it sooner: no other station
    // runs before its own due, so no frame begins before the earliest due of
    // the others (plus the look-ahead, the same slack the step already has).
    std::vector<uint64_t> horizons;
    std::vector<Frame> frames;
  };

  explicit VirtualClock(const Options& o) : _o(o) {}

  uint64_t now() const { return _now; }
  bool started() const { return _started; }
  bool held() const { return _held; }
  size_t stations() const { return _st.size(); }

  // A station registers; `fresh` (new, or from a new address) restarts its sequences.
  void join(uint32_t id, bool fresh, uint64_t real_us);
  void heard(uint32_t id, uint64_t real_us);
  bool known(uint32_t id) const { return _st.count(id) != 0; }
  // The next down-sequence for a message the hub sends it; the station is busy until it acknowledges it.
  uint32_t sendSequenced(uint32_t id);
  uint32_t downSent(uint32_t id) const;
  // An upward sequenced datagram; false for a duplicate or one after a gap (wait for the resend).
  bool upArrived(uint32_t id, uint32_t seq);
  uint32_t upReceived(uint32_t id) const;
  Report idle(uint32_t id, const Idle& r);
  bool isIdle(uint32_t id) const;
  // A TX at `f.instant` (raised to the clock if earlier) waits for the instant to close.
  void transmit(Frame f);
  // Pending command: the clock holds when it reaches `at`.
  void at(uint64_t at) { _commands.insert(at < _now ? _now : at); }
  void hold() { _held = true; }
  void release() { _held = false; }

  Step step(uint64_t real_us);
  // Stations not heard within the bound; they are removed.
  std::vector<uint32_t> expire(uint64_t real_us);

private:
  struct Station {
    uint64_t last_heard = 0;
    uint32_t down = 0, up = 0, report = 0;
    bool idle = false;
    uint64_t until = NO_WORK;
    uint64_t local = 0; // its clock at its last report
    uint8_t cause = 0;
  };

  void startIfExpected(uint64_t real_us);
  // The station goes on at `instant`: busy until its next report.
  static void grant(uint32_t id, Station& s, uint64_t instant, uint64_t horizon, Step& out);

  Options _o;
  uint64_t _now = 0;
  bool _started = false, _held = false;
  uint64_t _pace_real = 0, _pace_virtual = 0;
  std::map<uint32_t, Station> _st; // ordered: grants and drops come in station order
  std::vector<Frame> _frames;
  std::multiset<uint64_t> _commands;
};

} // namespace zsim
