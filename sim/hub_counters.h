#pragma once
// The hub's counters, which the `counters` control command reports; each
// piece of the hub counts what it sees.
#include "wire.h"

#include <cstdint>

namespace zsim {

struct HubCounters {
  uint64_t datagrams = 0, malformed = 0, unregistered = 0, control = 0, control_refused = 0;
  uint64_t hellos = 0, registered = 0, moved = 0, forgotten = 0, tx = 0, deliveries = 0, send_errors = 0;
  uint64_t outcome[OUTCOME_COUNT] = {};
  // keyed hub: no envelope, a bad MAC or length; a stale or repeated instance or counter
  uint64_t auth_failed = 0, replayed = 0;
  // virtual time
  uint64_t refused = 0, dropped = 0, grants = 0, steps = 0, resends = 0;
  uint64_t local_attached = 0; // stations that took the local transport
  uint64_t cpu_latency_holds = 0; // times the hub asked idle CPUs to stay awake (CpuLatency)
  uint64_t grant_cause[WAKE_CAUSES] = {}; // grants by what the station asked them for
};

} // namespace zsim
