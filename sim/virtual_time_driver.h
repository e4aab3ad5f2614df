#pragma once
// The chip on the hub's virtual clock (wire protocol 2): it runs on the
// caller's thread at the instants the clock reaches, and the pins are reported
// before each call returns. The chip's thread only keeps the station alive on
// real time.
#include "chip_driver.h"

namespace zsim {

class VirtualTimeDriver final : public ChipDriver {
public:
  VirtualTimeDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link, zorvic_pin_fn pin,
                    void* ctx);
  ~VirtualTimeDriver() override { stop(); }

  void transfer(const uint8_t* out, uint8_t* in, size_t len) override;
  void reset() override;

  // The station's instant in µs, then `step` µs later (a busy read moves time).
  uint64_t now(uint64_t step) { return _vnow.fetch_add(step); }
  // The node clock at instant 0, seconds since 1970.
  uint64_t epoch() const { return _epoch; }
  // Runs the chip up to the station's instant and reports its pins.
  void poll();
  // Idle until `until` or the chip's next event, whichever is first, as the
  // hub grants it; `wake_fd` (>= 0) or any frame ends the wait early.
  void idle(uint64_t until, int wake_fd);

private:
  static constexpr size_t UP_RING = 64;
  struct UpMsg {
    uint16_t len = 0;
    uint8_t buf[WIRE_MAX];
  };

  void run() override;
  // Reads the hub's datagrams up to the first frame or grant; true when one came.
  bool receive();
  bool receiveSequenced(const WireHeader& h, const uint8_t* buf, size_t len);
  void resendAfter(const SyncReport& sr);
  bool awaitGrant(uint64_t due, uint8_t cause, int wake_fd, uint64_t seen);
  // Called with _mu held: the report of the wait in progress.
  size_t idleReport(uint8_t* buf);
  // Called with _mu held: keeps the datagram for a resend.
  size_t keepUp(uint32_t seq, const uint8_t* buf, size_t n);
  void sendTx(const std::vector<Sx1262::TxRequest>& txs);
  void sendOutcomes(const std::vector<OutcomeReport>& outs);

  std::atomic<uint64_t> _vnow{0};
  uint64_t _epoch = 0;
  uint32_t _up_seq = 0, _down_done = 0, _report_no = 0;
  UpMsg _up_ring[UP_RING];
  bool _waiting = false;     // the caller waits for a grant; cleared by the grant or a frame
  uint64_t _events = 0;      // grants and frames taken in
  uint64_t _waiting_for = 0; // the instant it reported
  uint8_t _waiting_cause = WAKE_UNKNOWN; // and why
  uint64_t _horizon = 0;     // the last grant's: own events before it need no grant
  uint64_t _ahead_at = 0;    // the instant of the event it runs ahead of the clock, 0: none
  // Caller's thread only: nothing shows at the pins before `_due` unless the chip was touched.
  bool _dirty = true;
  uint64_t _due = 0;
};

} // namespace zsim
