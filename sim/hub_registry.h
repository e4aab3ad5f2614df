#pragma once
// The stations registered with the hub: HELLO registers or moves one, its
// other datagrams count only from that address, and a silent one is
// forgotten. Kept in id order: receivers are visited that way.
#include "hub_counters.h"

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>

namespace zsim {

class StationRegistry {
public:
  struct Station {
    sockaddr_in addr{};
    uint64_t last_seen = 0; // monotonic µs
    uint32_t features = 0;  // announced in its last HELLO (Feature bits)
  };
  enum class Hello { New, Same, Moved };
  using Map = std::map<uint32_t, Station>;

  explicit StationRegistry(HubCounters& c) : _c(c) {}

  Hello hello(uint32_t id, const sockaddr_in& from, uint64_t now, uint32_t features = 0);
  // Whether `id` registered from `from`; counts the refusals.
  bool registeredAt(uint32_t id, const sockaddr_in& from);
  void touch(uint32_t id, uint64_t now) { _st[id].last_seen = now; }
  const Station* find(uint32_t id) const;
  void forget(uint32_t id) { _generation += _st.erase(id); }
  // Forgets the stations not heard for more than `silent_us`.
  void expire(uint64_t now, uint64_t silent_us);

  // Changes whenever a station comes or goes (a move keeps its entry).
  uint64_t generation() const { return _generation; }
  bool empty() const { return _st.empty(); }
  size_t size() const { return _st.size(); }
  Map::const_iterator begin() const { return _st.begin(); }
  Map::const_iterator end() const { return _st.end(); }

  // The `list` reply's lines.
  std::string list(uint64_t now) const;

private:
  HubCounters& _c;
  Map _st;
  uint64_t _generation = 0;
};

} // namespace zsim
