#include "vclock.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace zsim {

// Sender and sequence break ties, so delivery order does not depend on the order in which
// datagrams reached the hub.
bool VirtualClock::Frame::operator<(const Frame& o) const {
  return std::tie(instant, sender, seq) < std::tie(o.instant, o.sender, o.seq);
}

void VirtualClock::join(uint32_t id, bool fresh, uint64_t real_us) {
  auto it = _st.find(id);
  if (it == _st.end() || fresh) {
    Station s;
    s.last_heard = real_us;
    _st[id] = s;
    startIfExpected(real_us);
    return;
  }
  it->second.last_heard = real_us;
}

void VirtualClock::startIfExpected(uint64_t real_us) {
  if (_started || _st.size() < _o.expect) return;
  _started = true;
  _pace_real = real_us;
  _pace_virtual = _now;
}

void VirtualClock::heard(uint32_t id, uint64_t real_us) {
  auto it = _st.find(id);
  if (it != _st.end()) it->second.last_heard = real_us;
}

uint32_t VirtualClock::sendSequenced(uint32_t id) {
  auto it = _st.find(id);
  if (it == _st.end()) return 0;
  it->second.idle = false;
  return ++it->second.down;
}

uint32_t VirtualClock::downSent(uint32_t id) const {
  auto it = _st.find(id);
  return it == _st.end() ? 0 : it->second.down;
}

// Accepts only the direct successor: after 4, 5 passes while 4 and 6 are refused.
bool VirtualClock::upArrived(uint32_t id, uint32_t seq) {
  auto it = _st.find(id);
  if (it == _st.end() || seq != it->second.up + 1) return false;
  it->second.up = seq;
  return true;
}

uint32_t VirtualClock::upReceived(uint32_t id) const {
  auto it = _st.find(id);
  return it == _st.end() ? 0 : it->second.up;
}

VirtualClock::Report VirtualClock::idle(uint32_t id, const Idle& r) {
  auto it = _st.find(id);
  if (it == _st.end()) return Report::Unknown;
  Station& s = it->second;
  if (r.number <= s.report) return Report::Ignored;
  // Something sent either way is still on its way or lost: not idle yet.
  if (r.down_done != s.down || r.up_sent != s.up) return Report::Stale;
  s.report = r.number;
  s.idle = true;
  s.until = r.until;
  s.local = r.local;
  s.cause = r.cause;
  return Report::Accepted;
}

bool VirtualClock::isIdle(uint32_t id) const {
  auto it = _st.find(id);
  return it != _st.end() && it->second.idle;
}

void VirtualClock::transmit(Frame f) {
  if (f.instant < _now) f.instant = _now;
  _frames.push_back(f);
}

void VirtualClock::grant(uint32_t id, Station& s, uint64_t instant, uint64_t horizon, Step& out) {
  s.idle = false;
  out.stations.push_back(id);
  out.seqs.push_back(++s.down);
  out.instants.push_back(instant);
  out.causes.push_back(s.cause);
  out.horizons.push_back(horizon > instant ? horizon : 0);
}

VirtualClock::Step VirtualClock::step(uint64_t real_us) {
  Step out;
  // Expecting no station, the clock starts at once: stations that join
  // later come in at pending commands' instants.
  startIfExpected(real_us);
  for (const auto& [id, s] : _st)
    if (!s.idle) return out;
  if (_started && !_frames.empty()) {
    std::sort(_frames.begin(), _frames.end());
    out.kind = Step::Deliver;
    out.instant = _now;
    out.frames.swap(_frames);
    return out;
  }
  if (!_started || _held) {
    // The clock stays, but a station that has work at once (its report's
    // "until" not after its own clock: woken by its console) goes on at this
    // instant. Those merely due now wait: a hold comes before them.
    for (auto& [id, s] : _st)
      if (s.until <= s.local) grant(id, s, _now, 0, out);
    if (!out.stations.empty()) {
      out.kind = Step::Grant;
      out.instant = _now;
    }
    return out;
  }
  uint64_t next = NO_WORK;
  for (const auto& [id, s] : _st) next = std::min(next, s.until);
  bool command = !_commands.empty() && *_commands.begin() <= next;
  if (command) next = *_commands.begin();
  if (next == NO_WORK) return out;
  if (next < _now) next = _now;
  if (_o.speed > 0) {
    uint64_t due = _pace_real + (uint64_t)std::ceil((double)(next - _pace_virtual) / _o.speed);
    if (due > real_us) {
      out.kind = Step::Pace;
      out.wait_us = due - real_us;
      return out;
    }
  }
  _now = next;
  out.instant = _now;
  if (command) {
    _commands.erase(_commands.begin());
    _held = true;
    out.kind = Step::Hold;
    return out;
  }
  out.kind = Step::Grant;
  // Stations due within the look-ahead run at once, each at its own instant,
  // but none past a pending command's instant.
  uint64_t last = _now + std::min(_o.lookahead_us, NO_WORK - _now);
  if (!_commands.empty() && *_commands.begin() > _now) last = std::min(last, *_commands.begin() - 1);
  // The two earliest dues: a station's horizon is the earliest of the others'.
  uint64_t first = NO_WORK, second = NO_WORK;
  uint32_t first_id = 0;
  for (const auto& [id, s] : _st) {
    uint64_t due = std::max(s.until, _now);
    if (due < first) {
      second = first;
      first = due;
      first_id = id;
    } else if (due < second) {
      second = due;
    }
  }
  // Paced runs keep to real time, one step at a time.
  bool ahead = _o.run_ahead && _o.speed <= 0;
  uint64_t cap = _now + std::min(MAX_RUN_AHEAD_US, NO_WORK - _now);
  if (!_commands.empty()) cap = std::min(cap, *_commands.begin());
  for (auto& [id, s] : _st) {
    if (s.until > last) continue;
    uint64_t others = id == first_id ? second : first;
    uint64_t horizon = others + std::min(_o.lookahead_us, NO_WORK - others);
    grant(id, s, std::max(s.until, _now), ahead ? std::min(horizon, cap) : 0, out);
  }
  return out;
}

std::vector<uint32_t> VirtualClock::expire(uint64_t real_us) {
  std::vector<uint32_t> dropped;
  for (auto it = _st.begin(); it != _st.end();) {
    // The first comparison keeps the unsigned difference from wrapping when last_heard is later
    // than real_us. Dropping a silent busy station lets step() go on without it.
    if (real_us > it->second.last_heard && real_us - it->second.last_heard > _o.silent_us) {
      dropped.push_back(it->first);
      it = _st.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

} // namespace zsim
