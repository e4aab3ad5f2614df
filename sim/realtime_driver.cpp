#include "realtime_driver.h"

#include "host_clock.h"

#include <poll.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <climits>

namespace zsim {

namespace {
// Commands whose BUSY lasts at least this long wait until the pin report is out.
constexpr uint64_t BUSY_REPORT_MIN_US = 100;
} // namespace

RealTimeDriver::RealTimeDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link,
                               zorvic_pin_fn pin, void* ctx)
    : ChipDriver(cfg, station, std::move(link), pin, ctx) {
  if (_link) _link->stampArrivals(); // see receive()
}

void RealTimeDriver::transfer(const uint8_t* out, uint8_t* in, size_t len) {
  std::vector<Sx1262::TxRequest> txs;
  bool need_wake;
  uint64_t busy_until, reports;
  {
    std::lock_guard<std::mutex> g(_mu);
    uint64_t now = monoUs();
    spiTransfer(_chip, out, in, len, now);
    txs.swap(_chip.tx_out);
    busy_until = _chip.busyUntil();
    reports = _busy_reports;
    // BUSY already shown high stays so until the period ends: no need to wait.
    bool long_busy = busy_until >= now + BUSY_REPORT_MIN_US && !_rep_busy;
    if (long_busy) _busy_pulse = true;
    need_wake = long_busy || _chip.dio1() != _rep_dio1 || _chip.nextDeadline() < _sleeping_until ||
                !_chip.outcomes_out.empty();
    // One wake covers every transfer until the thread has looked again.
    need_wake = need_wake && !_wake_sent;
    if (need_wake) _wake_sent = true;
    if (!long_busy) busy_until = 0;
  }
  sendTx(txs);
  if (need_wake) wake();
  // Long operations: return once BUSY has been reported high.
  if (busy_until) awaitBusyReport(reports);
}

void RealTimeDriver::reset() {
  uint64_t reports;
  bool wait = true;
  {
    std::lock_guard<std::mutex> g(_mu);
    _chip.reset(monoUs());
    if (_rep_busy) {
      wait = false;
    } else {
      _busy_pulse = true;
    }
    reports = _busy_reports;
  }
  wake();
  if (wait) awaitBusyReport(reports);
}

void RealTimeDriver::awaitBusyReport(uint64_t reports) {
  std::unique_lock<std::mutex> g(_mu);
  _cv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                 [&] { return _busy_reports != reports || _stop; });
}

void RealTimeDriver::sendTx(const std::vector<Sx1262::TxRequest>& txs) {
  if (!_link) return;
  uint8_t buf[WIRE_MAX];
  for (const auto& t : txs) {
    TxFrame f;
    f.seq = ++_tx_seq;
    f.mod = t.mod;
    f.len = t.len;
    f.data = t.data;
    _link->send(buf, encodeTx(buf, _station, f));
  }
}

void RealTimeDriver::sendOutcomes(const std::vector<OutcomeReport>& outs) {
  if (!_link) return;
  uint8_t buf[WIRE_MAX];
  for (const auto& o : outs) _link->send(buf, encodeOutcome(buf, _station, o));
}

// The kernel stamps each datagram as it comes in, so a frame starts where its
// datagram arrived even when this thread reads it late on a loaded host.
void RealTimeDriver::receive() {
  uint8_t buf[WIRE_MAX + 1];
  uint64_t arrived = 0;
  ssize_t r;
  while ((r = _link->receive(buf, sizeof buf, &arrived)) >= 0) {
    WireHeader h;
    if (!decodeHeader(buf, (size_t)r, h) || h.station != _station) continue;
    if (h.type == WIRE_RX) {
      RxFrame rx;
      if (!decodeRx(buf, (size_t)r, rx)) continue;
      AirFrame f = airFrame(rx);
      std::lock_guard<std::mutex> g(_mu);
      _chip.frameArrived(f, monoUs(), arrived);
    } else if (h.type == WIRE_WELCOME) {
      Welcome w;
      if (!decodeWelcome(buf, (size_t)r, w)) continue;
      std::lock_guard<std::mutex> g(_mu);
      takeWelcome(w);
    }
  }
}

void RealTimeDriver::run() {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  std::vector<OutcomeReport> outs;
  uint64_t next_hello = _link ? monoUs() + keepaliveUs(_keepalive_ms) : UINT64_MAX;
  for (;;) {
    uint64_t now = monoUs();
    Pins p;
    bool pulse;
    uint64_t deadline;
    {
      std::lock_guard<std::mutex> g(_mu);
      if (_stop) return;
      _wake_sent = false; // what follows sees every change made so far
      p = advance(now, outs);
      // Woken too late to see it high: still show the period as a pulse.
      pulse = _busy_pulse && !p.busy && !p.busy_changed;
      _busy_pulse = false;
      deadline = _chip.nextDeadline();
      if (p.busy) deadline = std::min(deadline, _chip.busyUntil());
      if (_link) deadline = std::min(deadline, next_hello);
      _sleeping_until = deadline;
    }
    sendOutcomes(outs);
    if (pulse) {
      _pin(_ctx, ZORVIC_PIN_BUSY, 1);
      {
        std::lock_guard<std::mutex> g(_mu);
        _busy_reports++;
      }
      _cv.notify_all();
      _pin(_ctx, ZORVIC_PIN_BUSY, 0);
    }
    if (p.busy_changed) {
      _pin(_ctx, ZORVIC_PIN_BUSY, p.busy);
      if (p.busy) {
        std::lock_guard<std::mutex> g(_mu);
        _busy_reports++;
      }
      _cv.notify_all();
    }
    if (p.dio1_changed) _pin(_ctx, ZORVIC_PIN_DIO1, p.dio1);
    if (_link && now >= next_hello) {
      _link->sendHello();
      next_hello = now + keepaliveUs(_keepalive_ms);
      continue;
    }
    if (p.busy_changed || p.dio1_changed) continue; // time moved while calling out

    pollfd fds[2] = {{_efd, POLLIN, 0}, {_link ? _link->fd() : -1, POLLIN, 0}};
    timespec ts, *tsp = nullptr;
    if (deadline != UINT64_MAX) {
      uint64_t wait = deadline > now ? deadline - now : 0;
      ts.tv_sec = (time_t)(wait / 1000000u);
      ts.tv_nsec = (long)(wait % 1000000u) * 1000;
      tsp = &ts;
    }
    int r = ppoll(fds, _link ? 2 : 1, tsp, nullptr);
    if (r <= 0) continue;
    if (fds[0].revents) drainWake();
    if (_link && fds[1].revents) receive();
  }
}

} // namespace zsim
