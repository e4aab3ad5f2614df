#pragma once
// The region table: up to 32 named regions in a tree under the wildcard "*",
// its file "/regions2", and the line handling of a pasted region tree.
#include <Stream.h>
#include <stddef.h>
#include <stdint.h>

#include "TransportKeyStore.h"

namespace mesh {
class Packet;
}
class PortduinoMeshFS;

#define REGION_DENY_FLOOD 0x01

struct RegionEntry {
  uint16_t id;     // 0 = the wildcard
  uint16_t parent; // 0 = under the wildcard
  uint8_t flags;
  char name[31];

  bool isWildcard() const { return id == 0; }
};

class RegionMap {
public:
  static constexpr int MAX_REGIONS = 32;
  static constexpr int LOAD_STACK_SIZE = 8;
  static const char* const DEFAULT_FILE; // "/regions2"

  explicit RegionMap(TransportKeyStore& store);

  static bool is_name_char(uint8_t c);

  bool load(PortduinoMeshFS* fs, const char* path = nullptr);
  bool save(PortduinoMeshFS* fs, const char* path = nullptr);

  // Creates a region (denying floods) or re-parents an existing one. Null on a
  // bad character, a full table, or a parent that is the region itself or one
  // of its descendants.
  RegionEntry* putRegion(const char* name, uint16_t parent_id, uint16_t id);
  RegionEntry* findByName(const char* name);
  RegionEntry* findByNamePrefix(const char* prefix);
  RegionEntry* findById(uint16_t id);
  const RegionEntry* findById(uint16_t id) const;
  RegionEntry* findMatch(mesh::Packet* packet, uint8_t mask);

  RegionEntry* getWildcard() { return &wildcard; }
  RegionEntry* getHomeRegion() { return findById(home_id); }
  void setHomeRegion(const RegionEntry* r) { home_id = r ? r->id : 0; }
  RegionEntry* getDefaultRegion() { return default_id == 0 ? nullptr : findById(default_id); }
  void setDefaultRegion(const RegionEntry* r) { default_id = r ? r->id : 0; }

  bool removeRegion(const RegionEntry& region);
  void resetFrom(const RegionMap& other);
  int getCount() const { return num_regions; }
  RegionEntry* getByIdx(int i) { return &regions[i]; }

  int getTransportKeysFor(const RegionEntry& region, TransportKey* dest, int max_num);
  int exportNamesTo(char* dest, int max_len, uint8_t mask, bool invert);

  void exportTo(Stream& out);
  size_t exportTo(char* dest, size_t max_len);
  void printChildRegions(int indent, const RegionEntry* parent, Stream& out);

  // Region-load mode, over the maps and parent stack the caller owns.
  // beginLoad: `loading` becomes an empty table continuing `live`'s ids, and
  // the stack holds only its wildcard.
  static void beginLoad(RegionMap& loading, const RegionMap& live, RegionEntry* stack[LOAD_STACK_SIZE]);
  // One line of the pasted tree. A blank line ends the load: `live` becomes
  // `loading`, the reply tells the count and the result is true. Other lines
  // leave the reply empty; lines that do not fit are ignored.
  static bool loadLine(RegionMap& live, RegionMap& loading, RegionEntry* stack[LOAD_STACK_SIZE], const char* line,
                       char* reply);

  TransportKeyStore* _store;
  uint16_t next_id;
  uint16_t home_id;
  uint16_t default_id;
  uint16_t num_regions;
  RegionEntry regions[MAX_REGIONS];
  RegionEntry wildcard;

private:
  bool isDescendant(uint16_t id, uint16_t ancestor_id) const;
  void printChildRegions(int indent, const RegionEntry* parent, Stream& out, int& lines_left);
};
