#pragma once
// Ring of the most recent packet hashes, for duplicate suppression.
#include <cstdint>

#include "CoreServices.h"
#include "Packet.h"

class SimpleMeshTables : public mesh::MeshTables {
public:
  static constexpr int MAX_SEEN = 160;  // hashes remembered

private:
  uint8_t _hashes[MAX_SEEN * mesh::PACKET_HASH_BYTES];
  int _next_idx;
  uint32_t _direct_dups;
  uint32_t _flood_dups;

public:
  SimpleMeshTables();

  // Looks only; counts a hit as a direct or flood duplicate.
  bool wasSeen(const mesh::Packet* packet) override;
  // Records into the next slot, overwriting the oldest.
  void markSeen(const mesh::Packet* packet) override;
  // Forgets the first slot holding the packet's hash.
  void clear(const mesh::Packet* packet) override;

  uint32_t getNumDirectDups() const { return _direct_dups; }
  uint32_t getNumFloodDups() const { return _flood_dups; }
  void resetStats() { _direct_dups = _flood_dups = 0; }
};
