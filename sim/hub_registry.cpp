#include "hub_registry.h"

#include "host_clock.h"

#include <sstream>

namespace zsim {

StationRegistry::Hello StationRegistry::hello(uint32_t id, const sockaddr_in& from, uint64_t now,
                                              uint32_t features) {
  _c.hellos++;
  auto [it, fresh] = _st.try_emplace(id);
  Hello h = Hello::Same;
  if (fresh) {
    _c.registered++;
    _generation++;
    h = Hello::New;
  } else if (!sameAddr(it->second.addr, from)) {
    _c.moved++; // a restarted node, or two nodes sharing one id
    h = Hello::Moved;
  }
  it->second.addr = from;
  it->second.last_seen = now;
  it->second.features = features;
  return h;
}

bool StationRegistry::registeredAt(uint32_t id, const sockaddr_in& from) {
  auto it = _st.find(id);
  if (it != _st.end() && sameAddr(it->second.addr, from)) return true;
  _c.unregistered++;
  return false;
}

const StationRegistry::Station* StationRegistry::find(uint32_t id) const {
  auto it = _st.find(id);
  return it == _st.end() ? nullptr : &it->second;
}

void StationRegistry::expire(uint64_t now, uint64_t silent_us) {
  for (auto it = _st.begin(); it != _st.end();) {
    if (now - it->second.last_seen > silent_us) {
      _c.forgotten++;
      _generation++;
      it = _st.erase(it);
    } else {
      ++it;
    }
  }
}

std::string StationRegistry::list(uint64_t now) const {
  std::ostringstream out;
  for (auto& [id, s] : _st)
    out << "station " << id << " " << addrText(s.addr) << " " << (now - s.last_seen) / 1000 << "\n";
  return out.str();
}

} // namespace zsim
