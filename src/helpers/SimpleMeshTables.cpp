/*
 * Keeps packet hashes in a fixed ring that starts zeroed and wraps at MAX_SEEN. wasSeen does not
 * record what it looks up, so the caller has to call markSeen for a later copy to be recognised.
 */
#include "SimpleMeshTables.h"

#include <cstring>

SimpleMeshTables::SimpleMeshTables() : _next_idx(0), _direct_dups(0), _flood_dups(0) {
  memset(_hashes, 0, sizeof(_hashes));
}

bool SimpleMeshTables::wasSeen(const mesh::Packet* packet) {
  uint8_t hash[mesh::PACKET_HASH_BYTES];
  packet->calculatePacketHash(hash);
  for (int i = 0; i < MAX_SEEN; i++) {
    if (memcmp(&_hashes[i * mesh::PACKET_HASH_BYTES], hash, mesh::PACKET_HASH_BYTES) == 0) {
      if (packet->isRouteDirect()) _direct_dups++;
      else _flood_dups++;
      return true;
    }
  }
  return false;
}

void SimpleMeshTables::markSeen(const mesh::Packet* packet) {
  // Does not look for an existing copy: marking a packet twice takes two slots, and one clear then
  // leaves the second, so wasSeen still hits.
  packet->calculatePacketHash(&_hashes[_next_idx * mesh::PACKET_HASH_BYTES]);
  _next_idx = (_next_idx + 1) % MAX_SEEN;
}

void SimpleMeshTables::clear(const mesh::Packet* packet) {
  uint8_t hash[mesh::PACKET_HASH_BYTES];
  packet->calculatePacketHash(hash);
  for (int i = 0; i < MAX_SEEN; i++) {
    uint8_t* slot = &_hashes[i * mesh::PACKET_HASH_BYTES];
    if (memcmp(slot, hash, mesh::PACKET_HASH_BYTES) == 0) {
      memset(slot, 0, mesh::PACKET_HASH_BYTES);
      return;
    }
  }
}
