/*
 * Opens and checks what arrives at a keyed hub and seals what leaves it. admit() verifies the
 * envelope first and only then lets admitStation() or admitControl() judge freshness and change
 * state. The session that a station's HELLO opens is the one sealDown() later seals with.
 * sealReply() uses the nonce of the last admitted control request, so a reply has to be sealed
 * before the next request is admitted.
 */
#include "hub_auth.h"

#include <cstring>

namespace zsim {

// `_start` is also the floor for incoming instances: nothing stamped before the hub began can open
// a session or pass as a control request.
HubAuth::HubAuth(const RunKey& key, HubCounters& c, WallNs wall)
    : _key(key), _c(c), _wall(wall ? wall : wallNs), _start(_wall()) {}

bool HubAuth::admit(const uint8_t* buf, size_t len, const uint8_t*& inner, size_t& inner_len) {
  Envelope e;
  // A station datagram's inner bytes start with the wire's magic, a control
  // command never does; the MAC covers both, so neither passes for the other.
  bool station = len > AUTH_HEAD && buf[AUTH_HEAD] == WIRE_MAGIC0;
  if (len > AUTH_MAX || !openEnvelope(_key, station ? AUTH_UP : AUTH_CONTROL, 0, buf, len, e)) {
    _c.auth_failed++;
    return false;
  }
  if (!(station ? admitStation(e) : admitControl(e))) return false;
  inner = e.inner;
  inner_len = e.len;
  return true;
}

// The current session's new counters pass; a HELLO of a later session, or of
// an unknown station, starts one if its instance is recent.
bool HubAuth::admitStation(const Envelope& e) {
  if (e.len < WIRE_HEADER) return true; // the core counts it malformed
  uint32_t id = getLE32(e.inner + 4);
  auto it = _sessions.find(id);
  if (it != _sessions.end() && e.instance == it->second.instance) {
    // Within a session each counter passes once; it is marked only after the test, so a repeat
    // fails here.
    if (!it->second.up.fresh(e.counter)) {
      _c.replayed++;
      return false;
    }
    it->second.up.mark(e.counter);
    return true;
  }
  uint64_t now = _wall();
  // The test avoids unsigned wrap when the clock reads less than the window. As an example, with a
  // window of 30, a start of 100 and now 120, `oldest` rises from 90 to 100 and instances 100 to
  // 150 pass.
  uint64_t oldest = now > AUTH_WINDOW_NS ? now - AUTH_WINDOW_NS : 0;
  if (oldest < _start) oldest = _start;
  bool later = it == _sessions.end() || e.instance > it->second.instance;
  if (!later || e.inner[3] != WIRE_HELLO || e.instance < oldest || e.instance > now + AUTH_WINDOW_NS ||
      e.counter == 0) {
    _c.replayed++;
    return false;
  }
  Session& s = _sessions[id];
  s.instance = e.instance;
  s.up.reset();
  s.up.mark(e.counter);
  // Counting down-datagrams from zero again repeats no pair of instance and counter, because a
  // known station's new instance must be larger than its last.
  s.down = 0;
  return true;
}

bool HubAuth::admitControl(const Envelope& e) {
  uint64_t now = _wall();
  // An entry is dropped only when its instance is too old for the test below, so forgetting it
  // cannot let the same request in again.
  while (!_control_seen.empty() && _control_seen.begin()->first + AUTH_WINDOW_NS < now)
    _control_seen.erase(_control_seen.begin());
  if (e.instance <= _start || e.instance + AUTH_WINDOW_NS < now || e.instance > now + AUTH_WINDOW_NS ||
      _control_seen.count({e.instance, e.counter})) {
    _c.replayed++;
    return false;
  }
  // The refused request is not remembered, so the same datagram can still pass later if room
  // appears within the window.
  if (_control_seen.size() >= CONTROL_SEEN_MAX) {
    _c.control_refused++;
    return false;
  }
  _control_seen.insert({e.instance, e.counter});
  _reply_binding = e.counter;
  return true;
}

size_t HubAuth::sealDown(const uint8_t* inner, size_t len, uint8_t* out) {
  if (len < WIRE_HEADER) return 0;
  auto it = _sessions.find(getLE32(inner + 4));
  if (it == _sessions.end()) return 0;
  Session& s = it->second;
  return sealEnvelope(_key, AUTH_DOWN, s.instance, _start, ++s.down, inner, len, out);
}

size_t HubAuth::sealReply(const uint8_t* text, size_t len, uint8_t* out) {
  return sealEnvelope(_key, AUTH_REPLY, _reply_binding, _start, _reply_binding, text, len, out);
}

void SealingOutbox::send(const uint8_t* buf, size_t len, const sockaddr_in& to) {
  if (!_auth || _to.privateTo(to)) {
    _to.send(buf, len, to);
    return;
  }
  uint8_t out[AUTH_MAX];
  // Zero means too long, too short or no session; the datagram is then dropped rather than sent
  // unsealed.
  size_t n = len <= WIRE_MAX ? _auth->sealDown(buf, len, out) : 0;
  if (n) _to.send(out, n, to);
}

void SealingOutbox::reply(const char* text, size_t len, const sockaddr_in& to) {
  if (!_auth) {
    _to.reply(text, len, to);
    return;
  }
  _reply.resize(len + AUTH_OVERHEAD);
  size_t n = _auth->sealReply((const uint8_t*)text, len, _reply.data());
  _to.reply((const char*)_reply.data(), n, to);
}

} // namespace zsim
