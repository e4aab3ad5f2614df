#pragma once
// Region keys and the 16-bit transport codes they give packets, with a small
// cache so public region keys are hashed once.
#include <stddef.h>
#include <stdint.h>

namespace mesh {
class Packet;
}

class TransportKey {
public:
  uint8_t key[16];

  // HMAC-SHA256 over the payload type and payload; never 0x0000 or 0xFFFF.
  uint16_t calcTransportCode(const mesh::Packet* packet) const;
  bool isNull() const;
};

class TransportKeyStore {
public:
  static constexpr int MAX_CACHED = 16;

  TransportKeyStore() : num_cache(0) {}

  // The key of a public region: the first 16 bytes of SHA-256 over `name`
  // (the name with its leading '#'), cached by region id.
  void getAutoKeyFor(uint16_t id, const char* name, TransportKey& dest);
  // The cached keys of region `id`, in cache order; returns how many were written.
  int loadKeysFor(uint16_t id, TransportKey* keys, int max_num);
  // Appends while there is room; a full cache keeps what it has.
  void putCache(uint16_t id, const TransportKey& key);

  uint16_t cache_ids[MAX_CACHED];
  TransportKey cache_keys[MAX_CACHED];
  int num_cache;
};
