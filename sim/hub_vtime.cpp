#include "hub_vtime.h"

#include "host_clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zsim {

namespace {

uint64_t mix(uint64_t x) { return splitMix64(x); }

const char* const REFUSED_TEXT = "this ether runs virtual time (wire protocol 2); wire protocol 1 is refused\n";
// A station refused in version 1 that has not come back in version 2 after this long is reported.
constexpr uint64_t REPORT_REFUSED_US = 1000000;

} // namespace

VirtualTime::VirtualTime(const Options& o, StationRegistry& reg, FanOut& air, HubTrace& trace, Outbox& out,
                         HubCounters& c, MonoClock mono)
    : _seed(o.seed), _epoch(o.epoch), _silent_us(o.clock.silent_us), _clock(o.clock), _reg(reg), _air(air), _trace(trace), _out(out), _c(c),
      _mono(mono), _link(out, c), _delivery(*this) {}

void VirtualTime::refuse(const WireHeader& h, const uint8_t* buf, size_t len, const sockaddr_in& from,
                         uint64_t now) {
  _c.refused++;
  Hello body;
  if (h.type != WIRE_HELLO || !decodeHello(buf, len, body)) return;
  if (!_refused_ids.count(h.station) && !_refused_pending.count(h.station))
    _refused_pending[h.station] = {now, from};
  uint8_t out[WIRE_MAX];
  _out.send(out, encodeRefused(out, h.station, REFUSED_TEXT), from);
}

void VirtualTime::join(uint32_t id, bool fresh, uint64_t now, Welcome& w) {
  if (fresh) _link.restart(id);
  _refused_pending.erase(id); // our own chip library tries version 1 first
  _clock.join(id, fresh, now);
  w.now = _clock.now();
  w.chip_seed = mix(_seed ^ mix(id));
  w.epoch = _epoch;
}

void VirtualTime::transmit(uint32_t id, const TxFrame& f) {
  if (!_clock.upArrived(id, f.seq)) return; // a duplicate, or after a gap: the resend follows
  _ahead_pending = std::max(_ahead_pending, f.ahead);
  Pending p;
  p.f = f;
  memcpy(p.data.data(), f.data, f.len);
  _pending.push_back(p);
  // Stations granted together run at instants of their own: the sender's
  // stamp orders its frame (the clock raises one from the past).
  _clock.transmit({f.instant, id, f.seq, (uint32_t)(_pending.size() - 1)});
}

void VirtualTime::idle(uint32_t id, const IdleReport& r, const sockaddr_in& from, uint64_t now) {
  VirtualClock::Idle ir;
  ir.number = r.number;
  ir.up_sent = r.up_sent;
  ir.down_done = r.down_done;
  ir.local = r.local;
  ir.until = r.until;
  ir.cause = r.cause;
  if (_clock.idle(id, ir) != VirtualClock::Report::Stale) return;
  SyncReport hub;
  hub.down_sent = _clock.downSent(id);
  hub.up_received = _clock.upReceived(id);
  hub.instant = _clock.now();
  _link.behind(id, r, hub, from, now);
}

int VirtualTime::pump() {
  for (;;) {
    VirtualClock::Step s = _clock.step(_mono());
    if (s.kind == VirtualClock::Step::Deliver) {
      _ahead = std::max(_ahead, _ahead_pending);
      _ahead_pending = 0;
      for (const VirtualClock::Frame& f : s.frames) deliver(f);
      _pending.clear();
      _out.flush();
      continue;
    }
    if (s.kind == VirtualClock::Step::Pace) return (int)std::min<uint64_t>((s.wait_us + 999) / 1000, 1000);
    // Held at a command's instant: what came before it is on file for whoever waits there.
    if (s.kind == VirtualClock::Step::Hold) _trace.flush(s.instant);
    if (s.kind != VirtualClock::Step::Grant) return -1; // Hold and Nothing wait for datagrams or commands
    _ahead = 0; // the clock moved on
    // Every line of the instants before this one is complete; records wait for their frames' ends.
    _trace.flush(s.instant, false);
    _c.steps++;
    for (size_t i = 0; i < s.stations.size(); i++) {
      const StationRegistry::Station* st = _reg.find(s.stations[i]);
      Grant g;
      g.seq = s.seqs[i];
      g.instant = s.instants[i];
      // An older chip refuses the longer GRANT.
      g.horizon = st && (st->features & FEATURE_EXTENDED) ? s.horizons[i] : 0;
      uint8_t out[WIRE_MAX];
      if (st) _link.send(s.stations[i], g.seq, out, encodeGrant(out, s.stations[i], g), st->addr, _mono());
      _c.grants++;
      _c.grant_cause[s.causes[i] < WAKE_CAUSES ? s.causes[i] : (uint8_t)WAKE_UNKNOWN]++;
    }
    _out.flush();
    return -1; // the granted stations are busy now
  }
}

void VirtualTime::deliver(const VirtualClock::Frame& fr) {
  Pending& p = _pending[fr.slot];
  TxFrame f = p.f;
  f.data = p.data.data();
  _trace.at(fr.instant);
  _air.air(fr.sender, f, fr.instant, _delivery);
  _trace.at(HubTrace::CLOCK);
}

std::mt19937_64& VirtualTime::Delivery::draw(uint32_t, uint32_t sender, uint32_t seq, uint32_t to) {
  // Depends only on the seed, the frame and the receiver: not on the order of visits or arrivals.
  _draw.seed(mix(_vt._seed ^ mix(((uint64_t)sender << 32) | seq) ^ mix((uint64_t)to + 0x5A45)));
  return _draw;
}

void VirtualTime::Delivery::send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) {
  rx.seq = _vt._clock.sendSequenced(to);
  uint8_t out[WIRE_MAX];
  size_t n = encodeRx(out, to, rx, WIRE_VERSION_VT);
  _vt._link.send(to, rx.seq, out, n, addr, _vt._mono());
}

void VirtualTime::reportRefused(uint64_t now) {
  for (auto it = _refused_pending.begin(); it != _refused_pending.end();) {
    if (now - it->second.first < REPORT_REFUSED_US) {
      ++it;
      continue;
    }
    fprintf(stderr, "zorvic-ether: station %u at %s speaks wire protocol 1, refused\n", it->first,
            addrText(it->second.second).c_str());
    fflush(stderr);
    _refused_ids.insert(it->first);
    it = _refused_pending.erase(it);
  }
}

void VirtualTime::expire(uint64_t now) {
  // The clock and the registry know the same stations: it decides who is silent.
  for (uint32_t id : _clock.expire(now)) {
    const StationRegistry::Station* st = _reg.find(id);
    uint64_t ms = (st ? now - st->last_seen : _silent_us) / 1000;
    fprintf(stderr, "zorvic-ether: station %u silent for %llu ms at virtual %llu us, dropped\n", id,
            (unsigned long long)ms, (unsigned long long)_clock.now());
    fflush(stderr);
    _trace.drop(id);
    _reg.forget(id);
    _link.forget(id);
    _c.dropped++;
    _c.forgotten++;
  }
  reportRefused(now);
}

} // namespace zsim
