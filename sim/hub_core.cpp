/*
 * Routes each datagram and runs the hub's timers. start() settles the clock: with virtual time it
 * creates `_vt`, and the other methods test that pointer to choose their path. datagram() unseals,
 * checks length, header and version, then acts by type; a HELLO registers a station, and the other
 * types are taken only from a station registered at the sending address. tick() does the timed
 * work and leaves the next deadline and pace behind, from which waitMs() works out how long the
 * caller may sleep.
 */
#include "hub_core.h"

#include "host_clock.h"

#include <arpa/inet.h>

namespace zsim {

// Members are built in the order the class declares them, and `_control` takes a copy of `_mono`,
// so `_mono` must stay declared before it.
HubCore::HubCore(Outbox& out, HubCounters& c, uint64_t rng_seed, MonoClock mono, HubTrace::WallClock wall)
    : _out(out), _c(c), _mono(mono ? mono : monoUs), _reg(_c), _trace(wall), _air(_reg, _model, _trace, _c),
      _real_time(_out, rng_seed), _control(_reg, _model, _c, _mono) {}

void HubCore::start(const Options& o) {
  _control_any = o.control_any;
  // Zero falls back to 1000 ms, as it would make both the expiry period and the silence limit
  // zero.
  _keepalive_ms = o.keepalive_ms ? o.keepalive_ms : 1000;
  _trace.setFull(o.trace_full);
  if (!o.virtual_time) {
    _trace.format();
    return;
  }
  VirtualTime::Options vo;
  vo.seed = o.seed;
  vo.epoch = o.epoch;
  vo.clock.expect = o.expect;
  vo.clock.speed = o.speed;
  vo.clock.lookahead_us = o.lookahead_us;
  vo.clock.run_ahead = o.run_ahead;
  // At 1000 ms this is 5,000,000 us of silence.
  vo.clock.silent_us = silentAfterUs(_keepalive_ms);
  _vt = std::make_unique<VirtualTime>(vo, _reg, _air, _trace, _out, _c, _mono);
  // The trace gets its clock before the format event is written.
  _trace.setClock(&_vt->clock());
  _trace.format();
  _control.setClock(&_vt->clock(), &_trace);
}

void HubCore::setAuth(HubAuth* auth) {
  _auth = auth;
  _out.setAuth(auth);
  if (auth) _control.setKeyed();
}

void HubCore::datagram(const uint8_t* buf, size_t len, const sockaddr_in& from, bool private_channel) {
  _c.datagrams++;
  // `buf` and `len` are passed both by value and by reference: admit() reads its own copies and,
  // on success, repoints these at the inner datagram. Everything below then sees the unsealed
  // bytes.
  if (_auth && !private_channel && !_auth->admit(buf, len, buf, len)) return;
  if (len > WIRE_MAX) {
    _c.malformed++;
    return;
  }
  WireHeader h;
  if (!(_vt ? decodeHeaderAny(buf, len, h) : decodeHeader(buf, len, h))) {
    onControl(buf, len, from);
    return;
  }
  if (_vt && h.version != WIRE_VERSION_VT) {
    _vt->refuse(h, buf, len, from, _mono());
    return;
  }
  // Leaving a case by `break` counts the datagram as malformed at the end; `return` means it was
  // handled or dropped for another reason.
  switch (h.type) {
  case WIRE_HELLO: {
    Hello body;
    if (!decodeHello(buf, len, body)) break;
    onHello(h, body, from);
    return;
  }
  case WIRE_TX: {
    TxFrame f;
    if (!decodeAired(buf, len, f)) break;
    if (!_reg.registeredAt(h.station, from)) return;
    heard(h.station);
    if (_vt) {
      _vt->transmit(h.station, f);
      return;
    }
    _air.air(h.station, f, 0, _real_time);
    _out.flush();
    return;
  }
  case WIRE_OUTCOME: {
    OutcomeReport o;
    if (!decodeOutcome(buf, len, o)) break;
    if (!_reg.registeredAt(h.station, from)) return;
    if (_vt) {
      // Comes before the sequence check, so a report that upArrived() turns down is still a sign
      // of life.
      heard(h.station);
      if (!_vt->upArrived(h.station, o.seq)) return;
      // Ahead of the clock, the station's line belongs at its own instant.
      uint64_t at = std::max(o.instant, _vt->traceInstant());
      // With a report at 900, a trace instant of 1000 and the clock at 950, the line is written at
      // 1000. The trace must be set back to CLOCK afterwards, or later lines would keep that
      // instant.
      if (at > _vt->clock().now()) {
        _trace.at(at);
        _air.outcome(h.station, o);
        _trace.at(HubTrace::CLOCK);
        return;
      }
    }
    _air.outcome(h.station, o);
    return;
  }
  case WIRE_IDLE: {
    IdleReport r;
    if (!_vt || !decodeIdle(buf, len, r)) break;
    if (!_reg.registeredAt(h.station, from)) return;
    heard(h.station);
    _vt->idle(h.station, r, from, _mono());
    return;
  }
  default:
    break;
  }
  _c.malformed++;
}

// Real time counts only HELLO and TX as signs of life; virtual time every datagram.
void HubCore::heard(uint32_t id) {
  uint64_t now = _mono();
  _reg.touch(id, now);
  if (_vt) _vt->heard(id, now);
}

bool HubCore::knows(uint32_t id, const sockaddr_in& at) const {
  const StationRegistry::Station* st = _reg.find(id);
  return st && sameAddr(st->addr, at);
}

// Printable text that is no wire datagram is a control command.
void HubCore::onControl(const uint8_t* buf, size_t len, const sockaddr_in& from) {
  // Only the first byte is tested; the rest of the text goes to the command parser as it is.
  if (len == 0 || buf[0] == WIRE_MAGIC0 || buf[0] < 0x20 || buf[0] >= 0x7F) {
    _c.malformed++;
    return;
  }
  bool loopback = isLoopback(from.sin_addr);
  if (!loopback && !_control_any) {
    _c.control_refused++;
    return;
  }
  _c.control++;
  std::string reply = _control.command(std::string((const char*)buf, len));
  // Keeps the reply under the 65507 bytes a UDP datagram over IPv4 can carry; a longer one loses
  // its end, the closing "ok" included.
  if (reply.size() > 65000) reply.resize(65000);
  _out.reply(reply.data(), reply.size(), from);
}

// One registration for both clocks; virtual time adds its part to the WELCOME.
void HubCore::onHello(const WireHeader& h, const Hello& body, const sockaddr_in& from) {
  uint64_t now = _mono();
  // Has to run before the station is registered, while the registry is still empty. The first
  // station thus gets a whole keep-alive period before the next expiry check.
  if (_reg.empty()) _next_expire = now + keepaliveUs(_keepalive_ms);
  // The trailing fields of version 2 mean nothing on real time.
  uint32_t features = (_vt ? body.features & FEATURE_EXTENDED : 0) | (body.features & FEATURE_TRANSMIT_ONLY);
  StationRegistry::Hello joined = _reg.hello(h.station, from, now, features);
  Welcome w = welcome();
  if (_vt) _vt->join(h.station, joined != StationRegistry::Hello::Same, now, w);
  // Only a station on this machine can share memory with the hub.
  bool loopback = isLoopback(from.sin_addr);
  // offer() stands last so that it is called only when the station asked for the local transport
  // and sits on this machine. The WELCOME grants the feature only if the offer succeeds.
  if (_vt && _local && (body.features & FEATURE_LOCAL) && loopback &&
      _local->offer(h.station, from, w.local_token, w.local_path, sizeof w.local_path))
    features |= FEATURE_LOCAL;
  w.has_features = body.body;
  w.features = features;
  uint8_t out[WIRE_MAX];
  _out.send(out, encodeWelcome(out, h.station, w, _vt ? WIRE_VERSION_VT : WIRE_VERSION), from);
}

// INT16_MIN stands for no set floor and cannot be mistaken for a real one, since toTenths() goes
// no lower than -32760.
Welcome HubCore::welcome() const {
  Welcome w;
  // A set floor is the same for every bandwidth.
  w.noise_floor_dd = _model.hasNoiseFloor() ? toTenths(_model.noiseFloor(0)) : INT16_MIN;
  w.keepalive_ms = _keepalive_ms;
  return w;
}

// Takes the shortest of the limits that apply, a negative one meaning none.
int HubCore::waitMs(int timeout_ms) const {
  if (!_reg.empty()) {
    // The signed cast turns a deadline already past into a negative number instead of a huge wait.
    // The 1 added below rounds up: 2500 us left gives 3 ms, so the poll does not wake just short
    // of the deadline.
    int64_t until = (int64_t)(_next_expire - _mono()) / 1000;
    if (until < 0) until = 0;
    if (timeout_ms < 0 || until < timeout_ms) timeout_ms = (int)until + 1;
  }
  if (_pace_ms >= 0 && (timeout_ms < 0 || _pace_ms < timeout_ms)) timeout_ms = _pace_ms;
  int trace_ms = _trace.waitMs();
  if (trace_ms >= 0 && (timeout_ms < 0 || trace_ms < timeout_ms)) timeout_ms = trace_ms;
  return timeout_ms;
}

// Expiry goes first, so the virtual clock is pumped after silent stations have been dealt with.
void HubCore::tick() {
  uint64_t now = _mono();
  if (now >= _next_expire) {
    if (_vt)
      _vt->expire(now);
    else
      _reg.expire(now, silentAfterUs(_keepalive_ms));
    // Counted from now and not from the missed deadline, so a late tick is not followed by a burst
    // of catch-up checks.
    _next_expire = now + keepaliveUs(_keepalive_ms);
  }
  if (_vt)
    _pace_ms = _vt->pump();
  else
    _trace.sync(); // records whose grace ran out
}

} // namespace zsim
