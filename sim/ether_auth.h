#pragma once
// What a keyed ether shares between the hub and its stations: the run key's
// file, the envelope every datagram travels in, and the sliding window that
// tells a repeated counter (docs/ETHER.md, "Authenticated hub").
#include "wire.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zsim {

constexpr size_t RUN_KEY_BYTES = 32;

struct RunKey {
  uint8_t bytes[RUN_KEY_BYTES] = {};
};

// Reads a run key file: 64 hex digits and a newline, a regular file of this
// user's that no one else may read. False with the reason in `err`.
bool loadRunKey(const char* path, RunKey& key, std::string& err);

// 'Z' 'A', u64 sender instance, u64 counter, the inner datagram, 32-byte MAC.
constexpr uint8_t AUTH_MAGIC0 = 'Z';
constexpr uint8_t AUTH_MAGIC1 = 'A';
constexpr size_t AUTH_HEAD = 18;
constexpr size_t AUTH_MAC = 32;
constexpr size_t AUTH_OVERHEAD = AUTH_HEAD + AUTH_MAC;
constexpr size_t AUTH_MAX = WIRE_MAX + AUTH_OVERHEAD;

// The direction byte that starts every MAC, so a datagram is never taken
// the other way or as the other kind.
enum AuthDirection : uint8_t {
  AUTH_UP = 'U',      // station -> hub; binding 0
  AUTH_DOWN = 'D',    // hub -> station; binding: the station's session instance
  AUTH_CONTROL = 'C', // control request; binding 0
  AUTH_REPLY = 'R',   // control reply; binding: the request's counter
};

// Hosts' wall clocks must agree within this; instances further off are stale.
constexpr uint64_t AUTH_WINDOW_NS = 30ull * 1000000000ull;

// CLOCK_REALTIME in ns: session instances and the freshness of control requests.
uint64_t wallNs();

struct Envelope {
  uint64_t instance = 0;
  uint64_t counter = 0;
  const uint8_t* inner = nullptr;
  size_t len = 0;
};

// Wraps `len` inner bytes into `out` (room for len + AUTH_OVERHEAD); returns the length.
size_t sealEnvelope(const RunKey& key, uint8_t direction, uint64_t binding, uint64_t instance, uint64_t counter,
                    const uint8_t* inner, size_t len, uint8_t* out);
// Whether `buf` is an envelope whose MAC holds for `direction` and `binding`;
// `e` then points into `buf`.
bool openEnvelope(const RunKey& key, uint8_t direction, uint64_t binding, const uint8_t* buf, size_t len, Envelope& e);

// The last 64 counters of one sender (IPsec's anti-replay window): a counter
// passes once, and only if it is above the highest or one of the 63 below it.
class ReplayWindow {
public:
  bool fresh(uint64_t counter) const;
  void mark(uint64_t counter);
  void reset() { _top = 0, _seen = 0; }

private:
  uint64_t _top = 0;  // highest counter marked
  uint64_t _seen = 0; // bit i: _top - i was marked
};

} // namespace zsim
