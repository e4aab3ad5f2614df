#pragma once
// The hub's side of choosing the local transport at HELLO: whoever carries
// it (local_transport.h) offers a place to attach, the core only asks.
#include <netinet/in.h>

#include <cstdint>

namespace zsim {

class LocalOffer {
public:
  virtual ~LocalOffer() = default;
  // A station that asked for the local transport from `from`; fills in the
  // WELCOME's token and path and returns true when it may attach.
  virtual bool offer(uint32_t id, const sockaddr_in& from, uint64_t& token, char* path, size_t path_cap) = 0;
};

} // namespace zsim
