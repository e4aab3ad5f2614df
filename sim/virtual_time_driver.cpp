#include "virtual_time_driver.h"

#include "host_clock.h"

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace zsim {

namespace {
constexpr uint64_t IDLE_RESEND_US = 20000;
} // namespace

VirtualTimeDriver::VirtualTimeDriver(const ChipConfig& cfg, uint32_t station, std::unique_ptr<StationLink> link,
                                     zorvic_pin_fn pin, void* ctx)
    : ChipDriver(cfg, station, std::move(link), pin, ctx) {
  const Welcome& w = _link->welcome();
  _vnow.store(w.now);
  _epoch = w.epoch;
  // Drawn from at the next reset; the node's driver resets the chip first.
  _chip.seedRandom(w.chip_seed);
}

void VirtualTimeDriver::transfer(const uint8_t* out, uint8_t* in, size_t len) {
  std::vector<Sx1262::TxRequest> txs;
  {
    std::lock_guard<std::mutex> g(_mu);
    spiTransfer(_chip, out, in, len, _vnow.load());
    txs.swap(_chip.tx_out);
    _dirty = true;
  }
  sendTx(txs);
  poll();
}

void VirtualTimeDriver::reset() {
  {
    std::lock_guard<std::mutex> g(_mu);
    _chip.reset(_vnow.load());
    _dirty = true;
  }
  poll();
}

void VirtualTimeDriver::poll() {
  // Pin reads in a wait loop come by the thousand; most find nothing due.
  if (!_dirty && _vnow.load() < _due) return;
  std::vector<OutcomeReport> outs;
  Pins p;
  {
    std::lock_guard<std::mutex> g(_mu);
    p = advance(_vnow.load(), outs);
    _dirty = false;
    _due = std::min(_chip.nextDeadline(), p.busy ? _chip.busyUntil() : UINT64_MAX);
  }
  sendOutcomes(outs);
  if (p.busy_changed) _pin(_ctx, ZORVIC_PIN_BUSY, p.busy);
  if (p.dio1_changed) _pin(_ctx, ZORVIC_PIN_DIO1, p.dio1);
}

void VirtualTimeDriver::idle(uint64_t until, int wake_fd) {
  for (;;) {
    uint64_t seen, due;
    uint8_t cause;
    bool ahead = false;
    {
      std::lock_guard<std::mutex> g(_mu);
      uint64_t now = _vnow.load();
      if (until <= now) return;
      due = until;
      cause = wake_fd >= 0 ? WAKE_TIMER : WAKE_DELAY;
      if (_chip.nextDeadline() < due) {
        due = _chip.nextDeadline();
        cause = _chip.deadlineCause();
      }
      if (_chip.busy(now) && _chip.busyUntil() < due) {
        due = _chip.busyUntil();
        cause = WAKE_BUSY;
      }
      if (due <= now) return; // the chip has work now: the caller polls it
      seen = _events;
      // Within the last grant's horizon nothing can reach this station
      // first: it goes on as that grant would have let it, with no round trip.
      if (due < _horizon) {
        _vnow.store(due);
        _ahead_at = due;
        ahead = true;
      }
    }
    // The hub's datagrams are taken in only here, where the station would
    // wait, and one frame or grant at a time: whether the frames of one
    // delivery came in one read or in several must not show in the run.
    if (!ahead && !receive() && awaitGrant(due, cause, wake_fd, seen)) {
      // Woken by the console: the hub's clock may be past ours (a held
      // clock, a station that slept long), so ask to go on at its instant.
      {
        std::lock_guard<std::mutex> g(_mu);
        seen = _events;
      }
      awaitGrant(_vnow.load(), WAKE_CONSOLE, -1, seen);
    }
    poll();
    if (wake_fd >= 0) return; // an idle wait ends with any event
  }
}

// Reports "idle until `due`" and waits for a grant or a frame (an event after
// `seen`), repeating the report while none comes. True when `wake_fd` ended
// the wait first.
bool VirtualTimeDriver::awaitGrant(uint64_t due, uint8_t cause, int wake_fd, uint64_t seen) {
  uint8_t buf[WIRE_MAX];
  size_t n;
  {
    std::lock_guard<std::mutex> g(_mu);
    _waiting = true;
    _horizon = 0; // once idle, the clock may move on
    _ahead_at = 0;
    _waiting_for = due;
    _waiting_cause = cause;
    n = idleReport(buf);
  }
  uint64_t resend = IDLE_RESEND_US;
  uint64_t again = monoUs() + resend;
  _link->send(buf, n);
  for (;;) {
    uint64_t t = monoUs();
    if (t >= again) {
      // Lost on the way either way: say it again, as a new report.
      {
        std::lock_guard<std::mutex> g(_mu);
        n = idleReport(buf);
      }
      _link->send(buf, n);
      resend = std::min<uint64_t>(resend * 2, keepaliveUs(_keepalive_ms));
      again = t + resend;
    }
    // The local transport wakes only a station that says it sleeps.
    bool ready = !_link->sleep();
    pollfd fds[2] = {{_link->fd(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, ready ? 0 : (int)((again - t + 999) / 1000));
    bool woken = r > 0 && wake_fd >= 0 && fds[1].revents;
    bool hub = r > 0 && fds[0].revents;
    if (hub) _link->woken();
    if (ready || hub) receive();
    std::lock_guard<std::mutex> g(_mu);
    if (_events != seen || woken) {
      _waiting = false;
      return _events == seen;
    }
  }
}

// Called with _mu held.
size_t VirtualTimeDriver::idleReport(uint8_t* buf) {
  IdleReport r;
  r.number = ++_report_no;
  r.up_sent = _up_seq;
  r.down_done = _down_done;
  r.local = _vnow.load();
  r.until = _waiting_for;
  r.cause = _waiting_cause;
  return encodeIdle(buf, _station, r);
}

// The hub sends only in answer to a report, so the caller's thread reads the
// socket itself: nothing arrives that would wait for a reader.
bool VirtualTimeDriver::receive() {
  uint8_t buf[WIRE_MAX + 1];
  ssize_t r;
  while ((r = _link->receive(buf, sizeof buf)) >= 0) {
    WireHeader h;
    if (!decodeHeaderAny(buf, (size_t)r, h) || h.station != _station) continue;
    if (h.type != WIRE_WELCOME) {
      if (receiveSequenced(h, buf, (size_t)r)) return true;
      continue;
    }
    Welcome w;
    if (!decodeWelcome(buf, (size_t)r, w)) continue;
    std::lock_guard<std::mutex> g(_mu);
    takeWelcome(w);
  }
  return false;
}

// Frames, grants and the hub's requests to resend; true for a frame or a grant taken in.
bool VirtualTimeDriver::receiveSequenced(const WireHeader& h, const uint8_t* buf, size_t len) {
  if (h.version != WIRE_VERSION_VT) return false;
  if (h.type == WIRE_RX) {
    RxFrame rx;
    if (!decodeRx(buf, len, rx)) return false;
    std::lock_guard<std::mutex> g(_mu);
    if (rx.seq != _down_done + 1) return false; // a copy, or after a gap: the hub sends again
    _down_done = rx.seq;
    uint64_t now = std::max(_vnow.load(), rx.instant);
    _vnow.store(now);
    // Granted together with the sender, this station may have run past the frame's start.
    _chip.frameArrived(airFrame(rx), now, rx.instant);
    _dirty = true;
    // From here on the station is busy: no report may claim otherwise.
    _waiting = false;
    _horizon = 0;
    _ahead_at = 0;
    _events++;
    return true;
  }
  if (h.type == WIRE_GRANT) {
    Grant gr;
    if (!decodeGrant(buf, len, gr)) return false;
    std::lock_guard<std::mutex> g(_mu);
    if (gr.seq != _down_done + 1) return false;
    _down_done = gr.seq;
    _vnow.store(std::max(_vnow.load(), gr.instant));
    _horizon = gr.horizon;
    _ahead_at = 0;
    _waiting = false;
    _events++;
    return true;
  }
  SyncReport sr;
  if (h.type == WIRE_SYNC && decodeSync(buf, len, sr)) resendAfter(sr);
  return false;
}

// The hub missed what came after its figure: those datagrams go again (the
// last UP_RING of them), then the report we wait on.
void VirtualTimeDriver::resendAfter(const SyncReport& sr) {
  std::vector<UpMsg> again;
  uint8_t idle_buf[WIRE_MAX];
  size_t idle_n = 0;
  {
    std::lock_guard<std::mutex> g(_mu);
    uint32_t first = sr.up_received + 1;
    if (_up_seq >= UP_RING && first + UP_RING <= _up_seq) first = _up_seq - UP_RING + 1;
    for (uint32_t q = first; q <= _up_seq; q++) again.push_back(_up_ring[q % UP_RING]);
    if (_waiting) idle_n = idleReport(idle_buf);
  }
  for (const UpMsg& m : again) _link->send(m.buf, m.len);
  if (idle_n) _link->send(idle_buf, idle_n);
}

size_t VirtualTimeDriver::keepUp(uint32_t seq, const uint8_t* buf, size_t n) {
  UpMsg& m = _up_ring[seq % UP_RING];
  memcpy(m.buf, buf, n);
  m.len = (uint16_t)n;
  return n;
}

void VirtualTimeDriver::sendTx(const std::vector<Sx1262::TxRequest>& txs) {
  uint8_t buf[WIRE_MAX];
  // Its own frame may bring an answer sooner than the horizon allowed for.
  if (!txs.empty()) {
    std::lock_guard<std::mutex> g(_mu);
    _horizon = 0;
  }
  for (const auto& t : txs) {
    size_t n;
    {
      std::lock_guard<std::mutex> g(_mu);
      TxFrame f;
      f.seq = ++_up_seq;
      f.instant = _vnow.load();
      f.mod = t.mod;
      f.len = t.len;
      f.data = t.data;
      f.ahead = _ahead_at;
      n = keepUp(f.seq, buf, encodeTx(buf, _station, f, WIRE_VERSION_VT));
    }
    _link->send(buf, n);
  }
}

void VirtualTimeDriver::sendOutcomes(const std::vector<OutcomeReport>& outs) {
  uint8_t buf[WIRE_MAX];
  for (const auto& o : outs) {
    size_t n;
    {
      std::lock_guard<std::mutex> g(_mu);
      OutcomeReport r = o;
      r.seq = ++_up_seq;
      r.instant = _ahead_at;
      n = keepUp(r.seq, buf, encodeOutcome(buf, _station, r, WIRE_VERSION_VT));
    }
    _link->send(buf, n);
  }
}

// Liveness stays on real time: keep-alives go on while the clock stands.
void VirtualTimeDriver::run() {
  uint64_t next_hello = monoUs() + keepaliveUs(_keepalive_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> g(_mu);
      if (_stop) return;
    }
    uint64_t now = monoUs();
    if (now >= next_hello) {
      _link->sendHello();
      next_hello = now + keepaliveUs(_keepalive_ms);
    }
    pollfd fd{_efd, POLLIN, 0};
    if (::poll(&fd, 1, (int)((next_hello - now + 999) / 1000)) > 0) drainWake();
  }
}

} // namespace zsim
