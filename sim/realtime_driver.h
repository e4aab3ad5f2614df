#pragma once
// The chip on the host's clock (wire protocol 1): its thread sleeps to the
// chip's next deadline, receives from the ether and reports the pins.
#include "chip_driver.h"

namespace zsim {

class RealTimeDriver final : public ChipDriver {
public:
  RealTimeDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link, zorvic_pin_fn pin,
                 void* ctx);
  ~RealTimeDriver() override { stop(); }

  void transfer(const uint8_t* out, uint8_t* in, size_t len) override;
  void reset() override;

private:
  void run() override;
  void receive();
  void sendTx(const std::vector<Sx1262::TxRequest>& txs);
  void sendOutcomes(const std::vector<OutcomeReport>& outs);
  // Caller's thread: returns once the chip's thread reported BUSY high
  // (after `reports` such reports), or after 100 ms.
  void awaitBusyReport(uint64_t reports);

  uint64_t _busy_reports = 0;
  bool _busy_pulse = false;     // a long BUSY period not yet reported
  uint64_t _sleeping_until = 0; // deadline the thread waits for
  bool _wake_sent = false;      // eventfd written since the thread last looked at the chip
  uint32_t _tx_seq = 0;         // caller's thread only
};

} // namespace zsim
