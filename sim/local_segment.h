#pragma once
// What the hub and a station on the same machine share on the local
// transport (docs/ETHER.md): the memory segment with a ring each way and the
// station's keep-alive count, and the attach message on the hub's Unix socket.
#include "shm_ring.h"

#include <atomic>
#include <cstdint>

namespace zsim {

constexpr uint32_t LOCAL_RING_BYTES = 1u << 15;

struct LocalSegment {
  RingHeader down; // hub -> station
  RingHeader up;   // station -> hub
  // Counted up by the station's keep-alive thread in place of a HELLO: a
  // stopped process stops counting.
  alignas(64) std::atomic<uint64_t> beats{0};
  alignas(64) uint8_t down_data[LOCAL_RING_BYTES];
  alignas(64) uint8_t up_data[LOCAL_RING_BYTES];

  ShmRing downRing() { return ShmRing(&down, down_data, LOCAL_RING_BYTES); }
  ShmRing upRing() { return ShmRing(&up, up_data, LOCAL_RING_BYTES); }
};

// Station -> hub on the Unix socket: u32 station id, u64 the WELCOME's token
// (little-endian). The hub answers one byte 0 with the segment's memfd, the
// eventfd that wakes the station and the one that wakes the hub (SCM_RIGHTS),
// or closes the connection.
constexpr size_t LOCAL_ATTACH_LEN = 12;
constexpr int LOCAL_ATTACH_FDS = 3;

} // namespace zsim
