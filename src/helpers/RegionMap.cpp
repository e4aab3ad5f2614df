/*
 * Keeps a flat table of named regions that form a tree through parent ids, with a built-in
 * wildcard of id 0 as its root. Lookups by name ignore a leading '#', and each region yields
 * transport keys against which findMatch tests a packet's code. The table is stored as a binary
 * file, printed as an indented tree, and can be replaced from indented text. For the latter,
 * beginLoad prepares a second map and loadLine fills it line by line, so the live map changes only
 * when a blank line ends the input.
 */
#include "RegionMap.h"

#include <ByteOrder.h>
#include <Packet.h>
#include <string.h>

#include "AtomicFile.h"
#include "BufStream.h"
#include "TxtDataHelpers.h"
#include "portduino/PortduinoMeshFS.h"

const char* const RegionMap::DEFAULT_FILE = "/regions2";

namespace {

// Makes "#name" and "name" equal wherever names are compared or printed.
const char* skipHash(const char* name) { return name[0] == '#' ? name + 1 : name; }

// A sound table prints every region once, under the wildcard. A damaged one
// (a loop, or ids used twice) could branch without end, so printing stops there.
const int MAX_PRINT_LINES = RegionMap::MAX_REGIONS + 1;

} // namespace

// Ids given to new regions start at 1, because 0 belongs to the wildcard.
RegionMap::RegionMap(TransportKeyStore& store)
    : _store(&store), next_id(1), home_id(0), default_id(0), num_regions(0) {
  memset(regions, 0, sizeof(regions));
  memset(&wildcard, 0, sizeof(wildcard));
  strcpy(wildcard.name, "*");
}

// The last test admits every byte from 'A' up, including UTF-8 bytes and some punctuation. Space,
// ',' and '*' stay excluded: they separate names in the text forms or mean the wildcard.
bool RegionMap::is_name_char(uint8_t c) {
  return c == '#' || c == '$' || c == '-' || (c >= '0' && c <= '9') || c >= 'A';
}

RegionEntry* RegionMap::findByName(const char* name) {
  if (strcmp(name, "*") == 0) return &wildcard;
  const char* n = skipHash(name);
  for (int i = 0; i < num_regions; i++) {
    if (strcmp(skipHash(regions[i].name), n) == 0) return &regions[i];
  }
  return nullptr;
}

// An exact name wins at once, wherever it stands in the table. Otherwise the last region beginning
// with the prefix is returned: with "usa" then "usb" stored, "us" finds "usb".
RegionEntry* RegionMap::findByNamePrefix(const char* prefix) {
  if (strcmp(prefix, "*") == 0) return &wildcard;
  const char* p = skipHash(prefix);
  size_t plen = strlen(p);
  RegionEntry* partial = nullptr;
  for (int i = 0; i < num_regions; i++) {
    const char* n = skipHash(regions[i].name);
    if (strcmp(n, p) == 0) return &regions[i];
    if (strncmp(n, p, plen) == 0) partial = &regions[i];
  }
  return partial;
}

RegionEntry* RegionMap::findById(uint16_t id) {
  return const_cast<RegionEntry*>(static_cast<const RegionMap*>(this)->findById(id));
}

// Id 0 gives the wildcard without a table search, so a region at the top level still has a parent
// entry.
const RegionEntry* RegionMap::findById(uint16_t id) const {
  if (id == 0) return &wildcard;
  for (int i = 0; i < num_regions; i++) {
    if (regions[i].id == id) return &regions[i];
  }
  return nullptr;
}

// An id counts as its own descendant. Reaching the root or an id that is not in the table ends the
// walk with false, so asking about ancestor 0 also gives false.
bool RegionMap::isDescendant(uint16_t id, uint16_t ancestor_id) const {
  // walk up from `id`; bounded, as a damaged table may already hold a loop
  for (int steps = 0; id != 0 && steps <= MAX_REGIONS; steps++) {
    if (id == ancestor_id) return true;
    const RegionEntry* r = findById(id);
    if (!r) return false;
    id = r->parent;
  }
  return false;
}

// Adds a region or moves an existing one under another parent; a moved region keeps its id and
// flags, and the `id` argument is ignored. Null means a forbidden character, a full table or a
// move that would break the tree.
RegionEntry* RegionMap::putRegion(const char* name, uint16_t parent_id, uint16_t id) {
  for (const char* p = name; *p; p++) {
    if (!is_name_char((uint8_t)*p)) return nullptr;
  }
  RegionEntry* r = findByName(name);
  if (r) {
    // the wildcard is the root of every region
    if (r->isWildcard() || parent_id == r->id) return nullptr;
    // re-parenting under a descendant would cut the region off the tree
    if (isDescendant(parent_id, r->id)) return nullptr;
    r->parent = parent_id;
    return r;
  }
  if (num_regions >= MAX_REGIONS) return nullptr;
  r = &regions[num_regions++];
  memset(r, 0, sizeof(*r));
  // A new region does not flood until a caller clears this flag.
  r->flags = REGION_DENY_FLOOD;
  // A given id is taken as it is, without moving next_id; loadLine uses this to keep the ids of
  // known regions.
  if (id != 0) {
    r->id = id;
  } else {
    r->id = next_id++;
  }
  StrHelper::strncpy(r->name, name, sizeof(r->name));
  r->parent = parent_id;
  return r;
}

// Refuses the wildcard and any region that still has children, which would otherwise point to a
// missing parent.
bool RegionMap::removeRegion(const RegionEntry& region) {
  if (region.id == 0) return false;
  for (int i = 0; i < num_regions; i++) {
    if (regions[i].parent == region.id) return false;
  }
  for (int i = 0; i < num_regions; i++) {
    if (regions[i].id == region.id) {
      // Closing the gap keeps the table order, but pointers to this or later entries then refer to
      // a different region, so callers must not hold them across a removal.
      for (int j = i; j + 1 < num_regions; j++) regions[j] = regions[j + 1];
      num_regions--;
      return true;
    }
  }
  return false;
}

// Taking over next_id keeps ids handed out during a load from colliding with those reused from the
// other map.
void RegionMap::resetFrom(const RegionMap& other) {
  num_regions = 0;
  next_id = other.next_id;
}

// Names beginning with '$' use keys held in the store and may have several. Any other name yields
// one key derived from its '#' form, so "abc" and "#abc" share the key text "#abc".
int RegionMap::getTransportKeysFor(const RegionEntry& region, TransportKey* dest, int max_num) {
  if (max_num < 1) return 0;
  if (region.name[0] == '$') return _store->loadKeysFor(region.id, dest, max_num);
  // One byte larger than the name field, to make room for an added '#'.
  char hashed[sizeof(region.name) + 1];
  if (region.name[0] == '#') {
    StrHelper::strncpy(hashed, region.name, sizeof(hashed));
  } else {
    hashed[0] = '#';
    StrHelper::strncpy(hashed + 1, region.name, sizeof(hashed) - 1);
  }
  _store->getAutoKeyFor(region.id, hashed, dest[0]);
  return 1;
}

// Regions with any bit of `mask` set are passed over, and the first match in table order is
// returned. The wildcard is not tried, so null leaves that case to the caller.
RegionEntry* RegionMap::findMatch(mesh::Packet* packet, uint8_t mask) {
  TransportKey keys[4];
  for (int i = 0; i < num_regions; i++) {
    RegionEntry& r = regions[i];
    if (r.flags & mask) continue;
    int n = getTransportKeysFor(r, keys, 4);
    for (int k = 0; k < n; k++) {
      if (keys[k].calcTransportCode(packet) == packet->transport_codes[0]) return &r;
    }
  }
  return nullptr;
}

int RegionMap::exportNamesTo(char* dest, int max_len, uint8_t mask, bool invert) {
  if (!dest || max_len <= 0) return 0;
  auto listed = [&](const RegionEntry& r) { return invert ? (r.flags & mask) != 0 : (r.flags & mask) == 0; };
  int len = 0;
  if (listed(wildcard) && max_len > 2) {
    memcpy(dest, "*,", 2);
    len = 2;
  }
  for (int i = 0; i < num_regions; i++) {
    if (!listed(regions[i])) continue;
    const char* n = skipHash(regions[i].name);
    int nlen = (int)strlen(n);
    // Counts the comma and keeps the terminator in bounds: with max_len 8 and "*," written, "abc"
    // gives 2 + 3 + 2 = 7 and fits. A name that does not fit is skipped, and a shorter one later
    // may still be added.
    if (len + nlen + 2 < max_len) {
      memcpy(dest + len, n, nlen);
      len += nlen;
      dest[len++] = ',';
    }
  }
  if (len > 0) len--; // the last ','
  dest[len] = 0;
  return len;
}

void RegionMap::printChildRegions(int indent, const RegionEntry* parent, Stream& out) {
  int lines_left = MAX_PRINT_LINES;
  printChildRegions(indent, parent, out, lines_left);
}

// Depth first, one space per level, with '^' after the home region and " F" where flooding is
// allowed. The line budget is passed by reference, so all branches of the recursion draw on the
// same count.
void RegionMap::printChildRegions(int indent, const RegionEntry* parent, Stream& out, int& lines_left) {
  if (lines_left <= 0) return;
  lines_left--;
  for (int i = 0; i < indent; i++) out.write((uint8_t)' ');
  out.write(skipHash(parent->name));
  if (parent->id == home_id) out.write("^");
  if ((parent->flags & REGION_DENY_FLOOD) == 0) out.write(" F");
  out.write("\n");
  for (int i = 0; i < num_regions && lines_left > 0; i++) {
    // a region whose id is 0 would be its own child
    if (regions[i].parent == parent->id && &regions[i] != parent) {
      printChildRegions(indent + 1, &regions[i], out, lines_left);
    }
  }
}

void RegionMap::exportTo(Stream& out) { printChildRegions(0, &wildcard, out); }

size_t RegionMap::exportTo(char* dest, size_t max_len) {
  if (!dest || max_len == 0) return 0;
  BufStream bs(dest, max_len);
  exportTo(bs);
  return bs.length();
}

bool RegionMap::load(PortduinoMeshFS* fs, const char* path) {
  if (!fs) return false;
  if (!path) path = DEFAULT_FILE;
  if (!fs->exists(path)) return false;
  File f = fs->open(path, "r");
  if (!f) return false;

  // The old table is dropped only after the file has opened; a missing file leaves the map
  // unchanged.
  num_regions = 0;
  next_id = 1;
  home_id = 0;
  default_id = 0;

  bool ok = true;
  uint8_t hdr[10];
  // The first three header bytes are read but not used; the ids, the wildcard's flags and next_id
  // follow.
  if (f.read(hdr, 3) != 3 || f.read(hdr + 3, 2) != 2 || f.read(hdr + 5, 2) != 2 || f.read(hdr + 7, 1) != 1 ||
      f.read(hdr + 8, 2) != 2) {
    ok = false;
  } else {
    default_id = mesh::readLE16(hdr + 3);
    home_id = mesh::readLE16(hdr + 5);
    wildcard.flags = hdr[7];
    next_id = mesh::readLE16(hdr + 8);
    uint8_t reserved[128];
    while (num_regions < MAX_REGIONS) {
      RegionEntry& r = regions[num_regions];
      memset(&r, 0, sizeof(r));
      uint8_t b[2];
      size_t n = f.read(b, 2);
      // Ending exactly between two records is the normal end of the file. Ending inside one makes
      // the result false, though the complete records before it stay in the table.
      if (n == 0) break;
      if (n != 2) {
        ok = false;
        break;
      }
      r.id = mesh::readLE16(b);
      if (f.read(b, 2) != 2) {
        ok = false;
        break;
      }
      r.parent = mesh::readLE16(b);
      if (f.read((uint8_t*)r.name, sizeof(r.name)) != sizeof(r.name) || f.read(&r.flags, 1) != 1 ||
          f.read(reserved, sizeof(reserved)) != sizeof(reserved)) {
        ok = false;
        break;
      }
      r.name[sizeof(r.name) - 1] = 0;
      // Guards against a stored next_id that lags behind the records: after reading id 9, the next
      // new id is at least 10.
      if (next_id <= r.id) next_id = (uint16_t)(r.id + 1);
      num_regions++;
    }
  }
  f.close();
  return ok;
}

bool RegionMap::save(PortduinoMeshFS* fs, const char* path) {
  if (!fs) return false;
  if (!path) path = DEFAULT_FILE;
  AtomicFile af(*fs, path);
  if (!af.open()) return false;

  uint8_t hdr[10] = {0};
  mesh::writeLE16(hdr + 3, default_id);
  mesh::writeLE16(hdr + 5, home_id);
  hdr[7] = wildcard.flags;
  mesh::writeLE16(hdr + 8, next_id);
  if (af.write(hdr, sizeof(hdr)) != sizeof(hdr)) return false;

  // Fixed layout that load() reads back: id at 0, parent at 2, name from 4, flags at 35, then 128
  // reserved zero bytes. A change to the size of the name field would shift these offsets.
  uint8_t rec[164];
  for (int i = 0; i < num_regions; i++) {
    memset(rec, 0, sizeof(rec));
    mesh::writeLE16(rec, regions[i].id);
    mesh::writeLE16(rec + 2, regions[i].parent);
    memcpy(rec + 4, regions[i].name, sizeof(regions[i].name));
    rec[35] = regions[i].flags;
    if (af.write(rec, sizeof(rec)) != sizeof(rec)) return false; // the old file stays
  }
  return af.commit();
}

// stack[i] holds the latest region read at indent i, and slot 0 is the wildcard of the map being
// filled. Must run before the first loadLine.
void RegionMap::beginLoad(RegionMap& loading, const RegionMap& live, RegionEntry* stack[LOAD_STACK_SIZE]) {
  loading.resetFrom(live);
  for (int i = 0; i < LOAD_STACK_SIZE; i++) stack[i] = nullptr;
  stack[0] = loading.getWildcard();
}

// Returns true only when a blank line has finished the load. False means more lines are expected,
// and is also the answer for a line that was skipped.
bool RegionMap::loadLine(RegionMap& live, RegionMap& loading, RegionEntry* stack[LOAD_STACK_SIZE], const char* line,
                         char* reply) {
  if (StrHelper::isBlank(line)) {
    live = loading;
    sprintf(reply, "OK - loaded %d regions", live.getCount());
    return true;
  }
  int indent = 0;
  while (line[indent] == ' ') indent++;
  const char* p = line + indent;
  char name[160];
  size_t n = 0;
  while (*p && is_name_char((uint8_t)*p) && n + 1 < sizeof(name)) name[n++] = *p++;
  name[n] = 0;
  if (*p) p++; // the separator after the name
  bool allow = strchr(p, 'F') != nullptr;

  // The parent is the latest region one level up: after " eu", the line "  de" goes under "eu".
  // Lines without an indent, such as the printed wildcard, are skipped, as are those with no
  // parent in the stack.
  if (indent < 1 || indent >= LOAD_STACK_SIZE || n == 0 || !stack[indent - 1]) return false;
  RegionEntry* old = live.findByName(name);
  RegionEntry* r = loading.putRegion(name, stack[indent - 1]->id, old ? old->id : 0);
  if (!r) return false;
  // A region already in the live map keeps its flags and, through putRegion, its id; the 'F' mark
  // counts only for new names.
  if (old) r->flags = old->flags;
  else r->flags = allow ? 0 : REGION_DENY_FLOOD;
  stack[indent] = r;
  return false;
}
