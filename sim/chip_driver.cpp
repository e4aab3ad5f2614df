/*
 * Runs one chip's thread and keeps what every driver shares: the eventfd that wakes the thread and
 * the pin levels last reported. start() makes the eventfd before the thread, since the thread may
 * need it at once; stop() sets _stop under _mu, signals both the condition variable and the
 * eventfd, then joins. advance() steps the chip and stores the levels that pin() later returns.
 */
#include "chip_driver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zsim {

ChipDriver::ChipDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link, zorvic_pin_fn pin,
                       void* ctx)
    : _station(station), _pin(pin), _ctx(ctx), _link(std::move(link)), _chip(cfg) {
  if (_link) takeWelcome(_link->welcome());
}

ChipDriver::~ChipDriver() {
  stop();
  if (_efd >= 0) close(_efd);
}

bool ChipDriver::start() {
  _efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_efd < 0) return false;
  _th = std::thread([this] { run(); });
  return true;
}

void ChipDriver::stop() {
  // A second call finds nothing to join, so the base destructor may repeat it.
  if (!_th.joinable()) return;
  {
    std::lock_guard<std::mutex> g(_mu);
    _stop = true;
  }
  _cv.notify_all();
  wake();
  _th.join();
}

int ChipDriver::pin(int which) {
  std::lock_guard<std::mutex> g(_mu);
  if (which == ZORVIC_PIN_BUSY) return _rep_busy;
  if (which == ZORVIC_PIN_DIO1) return _rep_dio1;
  return 0;
}

void ChipDriver::wake() {
  uint64_t one = 1;
  ssize_t r = write(_efd, &one, sizeof one);
  (void)r;
}

void ChipDriver::drainWake() {
  uint64_t v;
  // One read takes the whole count and zeroes it; the next fails as the descriptor is
  // non-blocking.
  while (read(_efd, &v, sizeof v) == (ssize_t)sizeof v) {
  }
}

void ChipDriver::takeWelcome(const Welcome& w) {
  // Tenths: -1200 becomes -120.0; INT16_MIN becomes NAN.
  _chip.setNoiseFloor(w.noise_floor_dd == INT16_MIN ? NAN : w.noise_floor_dd / 10.0);
  _keepalive_ms = std::max<uint16_t>(w.keepalive_ms, 50);
}

ChipDriver::Pins ChipDriver::advance(uint64_t now, std::vector<OutcomeReport>& outs) {
  _chip.advance(now);
  outs.clear();
  outs.swap(_chip.outcomes_out);
  Pins p;
  p.busy = _chip.busy(now);
  p.dio1 = _chip.dio1();
  // Compare before storing, or no change would ever show.
  p.busy_changed = p.busy != _rep_busy;
  p.dio1_changed = p.dio1 != _rep_dio1;
  _rep_busy = p.busy;
  _rep_dio1 = p.dio1;
  return p;
}

void spiTransfer(Sx1262& chip, const uint8_t* out, uint8_t* in, size_t len, uint64_t now) {
  if (out) {
    chip.spi(out, in, len, now);
  } else {
    std::vector<uint8_t> zero(len, 0);
    chip.spi(zero.data(), in, len, now);
  }
}

AirFrame airFrame(const RxFrame& rx) {
  AirFrame f;
  f.tx_id = rx.tx_id;
  f.from = rx.from;
  f.mod = rx.mod;
  f.rssi = rx.rssi_dd / 10.0;
  f.snr = rx.snr_dd / 10.0;
  f.len = rx.len;
  memcpy(f.data, rx.data, rx.len);
  return f;
}

} // namespace zsim
