#pragma once
// A station's end of the local transport (docs/ETHER.md, "The local
// transport"): attached with the WELCOME's token on the hub's Unix socket, it
// carries the same datagrams as UDP through the shared rings.
#include "local_segment.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zsim {

class LocalLink {
public:
  LocalLink() = default;
  LocalLink(const LocalLink&) = delete;
  LocalLink& operator=(const LocalLink&) = delete;
  ~LocalLink();

  // False when the hub at `path` does not take the station (it stays on UDP).
  bool attach(const char* path, uint32_t station, uint64_t token);

  // False when the ring is full (lost, as on UDP).
  bool send(const uint8_t* buf, size_t len);
  // The next datagram, -1 when none waits.
  ssize_t receive(uint8_t* buf, size_t cap);
  // Readable when the hub woke the station.
  int fd() const { return _wake_station; }
  // Before the caller blocks on fd(): false when a datagram came meanwhile.
  bool sleep() { return _down.sleep(); }
  // After fd() was readable.
  void woken();
  // A keep-alive: the hub sees the count move.
  void beat() { _seg->beats.fetch_add(1, std::memory_order_relaxed); }

private:
  int _conn = -1, _wake_station = -1, _wake_hub = -1;
  LocalSegment* _seg = nullptr;
  ShmRing _down, _up;
  std::mutex _send_mu; // the chip's thread and the caller's may both send
};

} // namespace zsim
