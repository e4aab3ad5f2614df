#include "station_auth.h"

namespace zsim {

StationAuth::StationAuth(const RunKey& key, uint32_t station, WallNs wall)
    : _key(key), _station(station), _wall(wall ? wall : wallNs) {}

void StationAuth::newSession() {
  uint64_t now = _wall();
  _session = now > _session ? now : _session + 1; // always later than the last, whatever the clock did
  _sent = 0;
  _hub = 0;
  _down.reset();
}

void StationAuth::helloSending(bool unread) {
  std::lock_guard<std::mutex> g(_mu);
  if (unread && _session != 0) return;
  if (_session == 0 || _unanswered >= 2) {
    newSession();
    _unanswered = 0;
  }
  _unanswered++;
}

size_t StationAuth::seal(const uint8_t* inner, size_t len, uint8_t* out) {
  std::lock_guard<std::mutex> g(_mu);
  if (_session == 0) newSession();
  return sealEnvelope(_key, AUTH_UP, 0, _session, ++_sent, inner, len, out);
}

bool StationAuth::open(const uint8_t* buf, size_t len, const uint8_t*& inner, size_t& inner_len) {
  std::lock_guard<std::mutex> g(_mu);
  Envelope e;
  // Two stations may start their sessions at the same instant: the id tells them apart.
  bool ok = _session != 0 && openEnvelope(_key, AUTH_DOWN, _session, buf, len, e) && e.len >= WIRE_HEADER &&
            getLE32(e.inner + 4) == _station;
  // The hub's answers to HELLO: a virtual-time hub refuses version 1 first.
  bool welcome = ok && e.inner[0] == WIRE_MAGIC0 && (e.inner[3] == WIRE_WELCOME || e.inner[3] == WIRE_REFUSED);
  if (ok && e.instance == _hub) {
    ok = _down.fresh(e.counter);
  } else if (ok) {
    ok = welcome && e.instance > _hub && e.counter != 0;
    if (ok) {
      _hub = e.instance;
      _down.reset();
    }
  }
  if (!ok) {
    _rejected.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  _down.mark(e.counter);
  if (welcome) _unanswered = 0;
  inner = e.inner;
  inner_len = e.len;
  return true;
}

uint64_t StationAuth::session() const {
  std::lock_guard<std::mutex> g(_mu);
  return _session;
}

} // namespace zsim
