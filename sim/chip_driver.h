#pragma once
// One open chip of the library: the chip model, its lock, the pin levels last
// reported and the chip's thread. How the chip is run, on the host's clock
// or on the hub's virtual one, is each driver's own (realtime_driver.h,
// virtual_time_driver.h).
#include "station_link.h"
#include "sx1262.h"
#include "zorvic_sx1262.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zsim {

class ChipDriver {
public:
  // `link` is null for a station alone on the air.
  ChipDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link, zorvic_pin_fn pin,
             void* ctx);
  ChipDriver(const ChipDriver&) = delete;
  ChipDriver& operator=(const ChipDriver&) = delete;
  virtual ~ChipDriver();

  // Starts the chip's thread; false when its wake descriptor cannot be had.
  bool start();
  // Ends and joins the thread; every driver's destructor calls it first.
  void stop();

  // Level of ZORVIC_PIN_BUSY or ZORVIC_PIN_DIO1 as last reported.
  int pin(int which);
  // One whole SPI frame from the caller's thread.
  virtual void transfer(const uint8_t* out, uint8_t* in, size_t len) = 0;
  // NRESET pulsed.
  virtual void reset() = 0;

protected:
  // The chip's thread, until stop().
  virtual void run() = 0;

  void wake();
  void drainWake();
  // Called with _mu held: the hub's figures for this station.
  void takeWelcome(const Welcome& w);

  struct Pins {
    int busy = 0, dio1 = 0;
    bool busy_changed = false, dio1_changed = false;
  };
  // Called with _mu held: runs the chip up to `now`, moves its receiver
  // outcomes into `outs` and takes the pin levels as reported from here on.
  Pins advance(uint64_t now, std::vector<OutcomeReport>& outs);

  const uint32_t _station;
  const zorvic_pin_fn _pin;
  void* const _ctx;
  const std::unique_ptr<StationLink> _link;

  std::mutex _mu;
  std::condition_variable _cv;
  Sx1262 _chip;
  bool _stop = false;
  int _rep_busy = 0, _rep_dio1 = 0; // levels last reported through _pin
  // Read by the keep-alive while another thread may take a WELCOME.
  std::atomic<uint16_t> _keepalive_ms{1000};
  int _efd = -1;

private:
  std::thread _th;
};

// A transfer without output bytes clocks out zeros, as the bus does.
void spiTransfer(Sx1262& chip, const uint8_t* out, uint8_t* in, size_t len, uint64_t now);
// A frame from the hub as the chip model takes it.
AirFrame airFrame(const RxFrame& rx);

} // namespace zsim
