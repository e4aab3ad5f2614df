#pragma once
// One UDP datagram to a port on 127.0.0.1, from a socket of its own that is
// closed at once: for poking a hub without waiting for an answer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_support {

// True when the whole datagram was handed to the kernel.
bool sendLoopbackDatagram(uint16_t port, const void* data, size_t len);

inline bool sendLoopbackDatagram(uint16_t port, const std::vector<uint8_t>& d) {
  return sendLoopbackDatagram(port, d.data(), d.size());
}

} // namespace test_support
