// The region table: names, lookups, keys and transport codes, the tree text,
// "/regions2", pasted trees and the "region" commands.
#include <gtest/gtest.h>

#include <algorithm>

#include <Packet.h>
#include <RegionMap.h>
#include <TxtDataHelpers.h>

#include "AdminFixture.h"

using namespace admin_test;

namespace {

// A region table with its own key store. keys must be declared before map, because members are
// initialised in declaration order and map is constructed from keys.
struct Maps {
  TransportKeyStore keys;
  RegionMap map{keys};
  // Prints through a buffer of the command reply size, so a large tree comes back cut. Tests that
  // need the whole output export to a StringSink instead.
  std::string tree() {
    char buf[CommonCLI::REPLY_SIZE];
    map.exportTo(buf, sizeof(buf));
    return buf;
  }
};

// Adds or re-parents a region and sets its flags directly, since putRegion creates regions that
// deny floods. A null parent means id 0, the wildcard. A refused region is recorded as a failure
// and returned as null.
RegionEntry* put(RegionMap& m, const char* name, const RegionEntry* parent, uint8_t flags) {
  RegionEntry* r = m.putRegion(name, parent ? parent->id : 0, 0);
  EXPECT_NE(r, nullptr) << name;
  if (r) r->flags = flags;
  return r;
}

// Builds a scoped flood packet with the payload type shifted into its header field. Both transport
// codes start at zero, and tests that match on a code set it afterwards. The payload must fit the
// packet's array, as the copy is not bounded here.
mesh::Packet packetWith(uint8_t payload_type, const std::vector<uint8_t>& payload) {
  mesh::Packet p;
  p.header = (uint8_t)(ROUTE_SCOPED_FLOOD | (payload_type << PH_TYPE_SHIFT));
  p.payload_len = (uint16_t)payload.size();
  memcpy(p.payload, payload.data(), payload.size());
  p.transport_codes[0] = p.transport_codes[1] = 0;
  return p;
}

// Lowest byte first: 58589 is 0xE4DD and gives DD E4 00 00.
std::vector<uint8_t> le32(uint32_t v) { return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

} // namespace

// The wildcard exists from the start but is not included in getCount(). It serves as home until
// another region is chosen, whereas the default region starts as null.
TEST(AdminRegions, NewTableIsTheWildcardAsHomeAllowingFloods) {
  Maps m;
  EXPECT_EQ(m.tree(), "*^ F\n");
  EXPECT_EQ(m.map.getCount(), 0);
  EXPECT_EQ(m.map.getDefaultRegion(), nullptr);
  EXPECT_EQ(m.map.getHomeRegion(), m.map.getWildcard());
}

// Each level adds one space of indent, '^' marks the home region, and F appears when the deny bit
// is clear. Flags are not inherited in the printout: eu shows F although the wildcard above it
// denies floods.
TEST(AdminRegions, TreeTextMarksHomeAndAllowedFloods) {
  Maps m;
  RegionEntry* eu = put(m.map, "eu", nullptr, 0);
  put(m.map, "de", eu, 0);
  put(m.map, "us", nullptr, REGION_DENY_FLOOD);
  m.map.getWildcard()->flags = REGION_DENY_FLOOD;
  m.map.setHomeRegion(eu);
  EXPECT_EQ(m.tree(), "*\n eu^ F\n  de F\n us\n");
}

TEST(AdminRegions, TreeOutputIsCutAtTheBuffer) {
  Maps m;
  for (int i = 0; i < 32; i++) put(m.map, ("region-number-" + std::to_string(i)).c_str(), nullptr, 0);
  std::string t = m.tree();
  // The output fills the buffer except for one byte, which holds the terminator.
  EXPECT_EQ(t.size(), (size_t)CommonCLI::REPLY_SIZE - 1);
  // rfind with position 0 tests for a prefix, so this checks that the cut takes the end and leaves
  // the start intact.
  EXPECT_EQ(t.rfind("*^ F\n region-number-0 F\n", 0), 0u);
}

// Ids count up from 1, as id 0 belongs to the wildcard, and a new region denies floods until its
// flags are changed.
TEST(AdminRegions, PutRegionCreatesDenyingRegionsAndRefusesBadOnes) {
  Maps m;
  RegionEntry* a = m.map.putRegion("alpha", 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 1);
  EXPECT_EQ(a->flags, REGION_DENY_FLOOD);
  for (const char* bad : {"a b", "a.b", "a*", "a,b", "a/b", "a:b"}) EXPECT_EQ(m.map.putRegion(bad, 0, 0), nullptr) << bad;
  // UTF-8 and the upper punctuation are name characters
  EXPECT_NE(m.map.putRegion("M\xC3\xBCnchen_[x]^~", 0, 0), nullptr);

  // Two regions exist by now, so the loop creates r2, r3 and so on until the table is full. The r5
  // used as a parent below is among them.
  for (int i = m.map.getCount(); i < RegionMap::MAX_REGIONS; i++) {
    EXPECT_NE(m.map.putRegion(("r" + std::to_string(i)).c_str(), 0, 0), nullptr);
  }
  EXPECT_EQ(m.map.putRegion("one-too-many", 0, 0), nullptr);
  EXPECT_EQ(m.map.getCount(), RegionMap::MAX_REGIONS);
  // an existing region can still be re-parented on a full table
  EXPECT_EQ(m.map.putRegion("alpha", m.map.findByName("r5")->id, 0), a);
}

// The chain is a, b, c from the top down. Moving a region under itself or one of its descendants
// would close a loop, so putRegion returns null for it.
TEST(AdminRegions, ReparentingKeepsIdAndFlagsAndRefusesLoops) {
  Maps m;
  RegionEntry* a = put(m.map, "a", nullptr, 0);
  RegionEntry* b = put(m.map, "b", a, 0);
  RegionEntry* c = put(m.map, "c", b, REGION_DENY_FLOOD);
  EXPECT_EQ(m.map.putRegion("a", a->id, 0), nullptr); // its own parent
  EXPECT_EQ(m.map.putRegion("a", c->id, 0), nullptr); // under its grandchild
  EXPECT_EQ(m.map.putRegion("a", b->id, 0), nullptr); // under its child
  EXPECT_EQ(m.map.putRegion("*", a->id, 0), nullptr); // the root stays the root
  // Moving c from b up to a is allowed. The same entry is returned, and it still denies floods,
  // which is why c prints without F.
  EXPECT_EQ(m.map.putRegion("c", a->id, 0), c);
  EXPECT_EQ(c->parent, a->id);
  EXPECT_EQ(c->flags, REGION_DENY_FLOOD);
  EXPECT_EQ(m.tree(), "*^ F\n a F\n  b F\n  c\n");
}

// A leading '#' is ignored on both sides of the comparison and left out of the printed tree. The
// rest of the name must match in full, so "bav" does not find "bavaria".
TEST(AdminRegions, NamesMatchWithOrWithoutLeadingHash) {
  Maps m;
  RegionEntry* bav = put(m.map, "#bavaria", nullptr, 0);
  RegionEntry* tyr = put(m.map, "tyrol", nullptr, 0);
  EXPECT_EQ(m.map.findByName("bavaria"), bav);
  EXPECT_EQ(m.map.findByName("#bavaria"), bav);
  EXPECT_EQ(m.map.findByName("#tyrol"), tyr);
  EXPECT_EQ(m.map.findByName("*"), m.map.getWildcard());
  EXPECT_EQ(m.map.findByName("bav"), nullptr);
  EXPECT_EQ(m.map.putRegion("bavaria", 0, 0), bav); // the same region
  EXPECT_EQ(m.tree(), "*^ F\n bavaria F\n tyrol F\n");

  // both spellings derive the key from "#bavaria"
  const uint8_t expected[16] = {0x7b, 0x4c, 0x93, 0xd2, 0xd8, 0x42, 0x69, 0xf2,
                                0x82, 0x16, 0x27, 0xdd, 0x06, 0x70, 0x97, 0x65};
  // Each spelling gets its own table and key store. The cache works by id and the region has id 1
  // both times, so with a shared store the second spelling could be answered with the first one's
  // key.
  for (const char* name : {"#bavaria", "bavaria"}) {
    Maps other;
    RegionEntry* r = put(other.map, name, nullptr, 0);
    TransportKey k[4];
    // Asks for up to four keys; a region named this way has exactly one, derived from its name.
    ASSERT_EQ(other.map.getTransportKeysFor(*r, k, 4), 1);
    EXPECT_EQ(memcmp(k[0].key, expected, 16), 0) << name;
    EXPECT_EQ(other.keys.num_cache, 1);
    other.map.getTransportKeysFor(*r, k, 4);
    EXPECT_EQ(other.keys.num_cache, 1); // cached by id
  }
}

// When several names share the prefix, the one added later wins, so "north" gives north-b. Once a
// region named exactly "north" exists, it is returned instead. A leading '#' is ignored here too.
TEST(AdminRegions, PrefixLookupPrefersExactThenTheLaterMatch) {
  Maps m;
  RegionEntry* na = put(m.map, "north-a", nullptr, 0);
  RegionEntry* nb = put(m.map, "north-b", nullptr, 0);
  EXPECT_EQ(m.map.findByNamePrefix("north"), nb);
  EXPECT_EQ(m.map.findByNamePrefix("#north"), nb);
  EXPECT_EQ(m.map.findByNamePrefix("north-a"), na);
  RegionEntry* n = put(m.map, "north", nullptr, 0);
  EXPECT_EQ(m.map.findByNamePrefix("north"), n);
  EXPECT_EQ(m.map.findByNamePrefix("south"), nullptr);
  EXPECT_EQ(m.map.findByNamePrefix("*"), m.map.getWildcard());
}

// Transport codes have 16 bits, and 0x0000 and 0xFFFF are not given out: a raw 0x0000 moves up to
// 0x0001 and a raw 0xFFFF down to 0xFFFE. The two le32 payloads were picked because their raw
// codes hit these ends.
TEST(AdminRegions, TransportCodesAvoidTheReservedValues) {
  TransportKey k;
  const uint8_t key[16] = {0x7b, 0x4c, 0x93, 0xd2, 0xd8, 0x42, 0x69, 0xf2,
                           0x82, 0x16, 0x27, 0xdd, 0x06, 0x70, 0x97, 0x65};
  memcpy(k.key, key, 16);
  EXPECT_FALSE(k.isNull());
  // known answers from Python's hmac over (payload type, payload)
  mesh::Packet p = packetWith(PAYLOAD_GROUP_TEXT, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(k.calcTransportCode(&p), 0x10AF);
  p = packetWith(PAYLOAD_GROUP_TEXT, le32(58589)); // raw code 0x0000
  EXPECT_EQ(k.calcTransportCode(&p), 0x0001);
  p = packetWith(PAYLOAD_GROUP_TEXT, le32(34149)); // raw code 0xFFFF
  EXPECT_EQ(k.calcTransportCode(&p), 0xFFFE);

  TransportKey zero;
  memset(zero.key, 0, sizeof(zero.key));
  EXPECT_TRUE(zero.isNull());
}

// A region is skipped when its flags share a bit with the mask, so a mask of 0 skips none. A name
// starting with '$' yields no key derived from the name, so $secret cannot match even though it
// comes first in the table.
TEST(AdminRegions, FindMatchSkipsMaskedRegionsAndPrivateOnesWithoutKeys) {
  Maps m;
  put(m.map, "$secret", nullptr, 0);
  RegionEntry* bav = put(m.map, "bavaria", nullptr, 0);
  mesh::Packet p = packetWith(PAYLOAD_GROUP_TEXT, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // This is the code that the key of "#bavaria" gives for the same payload in the test above.
  p.transport_codes[0] = 0x10AF;
  EXPECT_EQ(m.map.findMatch(&p, REGION_DENY_FLOOD), bav);
  bav->flags = REGION_DENY_FLOOD;
  EXPECT_EQ(m.map.findMatch(&p, REGION_DENY_FLOOD), nullptr);
  EXPECT_EQ(m.map.findMatch(&p, 0), bav);
  p.transport_codes[0] = 0x10AE;
  EXPECT_EQ(m.map.findMatch(&p, 0), nullptr);
  TransportKey k[4];
  EXPECT_EQ(m.map.getTransportKeysFor(*m.map.findByName("$secret"), k, 4), 0);
}

// A region can be removed once it has no children, so de has to go before eu.
TEST(AdminRegions, RemoveRefusesParentsWildcardAndStrangers) {
  Maps m;
  RegionEntry* eu = put(m.map, "eu", nullptr, 0);
  put(m.map, "de", eu, 0);
  put(m.map, "us", nullptr, 0);
  EXPECT_FALSE(m.map.removeRegion(*m.map.findByName("eu")));
  EXPECT_FALSE(m.map.removeRegion(*m.map.getWildcard()));
  // The copy keeps the name "us" but carries an id that is not in the table. The refusal shows
  // that the entry is looked up by id.
  RegionEntry stranger = *m.map.findByName("us");
  stranger.id = 99;
  EXPECT_FALSE(m.map.removeRegion(stranger));
  EXPECT_TRUE(m.map.removeRegion(*m.map.findByName("de")));
  EXPECT_TRUE(m.map.removeRegion(*m.map.findByName("eu")));
  EXPECT_EQ(m.map.getCount(), 1);
  // The survivor was added last and now sits at index 0, so removal closes the gaps in the table.
  EXPECT_STREQ(m.map.getByIdx(0)->name, "us");
}

// With the last argument false, the list holds entries whose flags miss the mask; with true, those
// that have it. The wildcard takes part like any region, and a leading '#' is dropped.
TEST(AdminRegions, ExportNamesListsByMaskAndSkipsWhatDoesNotFit) {
  Maps m;
  put(m.map, "#eu", nullptr, 0);
  put(m.map, "a-very-long-region-name-here", nullptr, 0);
  put(m.map, "us", nullptr, REGION_DENY_FLOOD);
  put(m.map, "de", nullptr, 0);
  char out[64];
  // The return value is the length without the terminator: "*,eu," is 5, the long name 28 and
  // ",de" 3, together 36.
  EXPECT_EQ(m.map.exportNamesTo(out, sizeof(out), REGION_DENY_FLOOD, false), 36);
  EXPECT_STREQ(out, "*,eu,a-very-long-region-name-here,de");
  // After "*,eu" the 28-character name does not fit in 16 bytes, but the listing goes on and "de"
  // still does. A short list can therefore have gaps in the middle.
  m.map.exportNamesTo(out, 16, REGION_DENY_FLOOD, false);
  EXPECT_STREQ(out, "*,eu,de");
  m.map.exportNamesTo(out, sizeof(out), REGION_DENY_FLOOD, true);
  EXPECT_STREQ(out, "us");
  m.map.getWildcard()->flags = REGION_DENY_FLOOD;
  m.map.findByName("us")->flags = 0;
  m.map.exportNamesTo(out, sizeof(out), REGION_DENY_FLOOD, true);
  EXPECT_STREQ(out, "*");
  Maps empty;
  empty.map.getWildcard()->flags = REGION_DENY_FLOOD;
  EXPECT_EQ(empty.map.exportNamesTo(out, sizeof(out), REGION_DENY_FLOOD, false), 0);
  EXPECT_STREQ(out, "");
}

TEST(AdminRegions, FileRoundTripKeepsTheWholeTable) {
  TempRoot root;
  Maps m;
  RegionEntry* eu = put(m.map, "eu", nullptr, 0);
  RegionEntry* de = put(m.map, "#de", eu, 0x81);
  put(m.map, "us", nullptr, REGION_DENY_FLOOD);
  // The removed region had id 3. The counter stays at 4, so that id is not given to a later
  // region.
  m.map.removeRegion(*m.map.findByName("us")); // next_id stays ahead
  m.map.setHomeRegion(de);
  m.map.setDefaultRegion(eu);
  m.map.getWildcard()->flags = REGION_DENY_FLOOD;
  ASSERT_TRUE(m.map.save(&root.fs));

  std::string bytes = root.read("/regions2");
  ASSERT_EQ(bytes.size(), 10u + 2 * 164);
  // The last seven header bytes are the default id 1, the home id 2, the wildcard flags 1 and
  // next_id 4, with the low byte of each id first. The explicit length is needed because the
  // literal contains zero bytes.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\0\0\0\x01\0\x02\0\x01\x04\0", 10));
  // The second record starts at 10 + 164 = 174 with id 2 and parent 1. The name is stored with its
  // '#', although lookups ignore it.
  EXPECT_EQ(bytes.substr(174, 8), std::string("\x02\0\x01\0#de\0", 8));
  // The flags byte sits at offset 35 of the record and is kept whole, including the high bit.
  EXPECT_EQ((uint8_t)bytes[174 + 35], 0x81);

  Maps back;
  ASSERT_TRUE(back.map.load(&root.fs));
  EXPECT_EQ(back.map.getCount(), 2);
  EXPECT_EQ(back.map.next_id, 4);
  EXPECT_EQ(back.map.getHomeRegion(), back.map.findByName("de"));
  EXPECT_EQ(back.map.getDefaultRegion(), back.map.findByName("eu"));
  EXPECT_EQ(back.map.getWildcard()->flags, REGION_DENY_FLOOD);
  EXPECT_EQ(back.map.findByName("de")->flags, 0x81);
  EXPECT_EQ(back.map.findByName("de")->parent, 1);
}

// A false result does not mean an empty table: complete records before the damage stay loaded. A
// file cut exactly between two records passes as complete, which gives two regions and true.
TEST(AdminRegions, DamagedFilesLoadWhatPrecedesTheDamage) {
  TempRoot root;
  Maps m;
  put(m.map, "eu", nullptr, 0);
  put(m.map, "de", nullptr, 0);
  put(m.map, "us", nullptr, 0);
  ASSERT_TRUE(m.map.save(&root.fs));
  const std::string full = root.read("/regions2");

  const struct {
    size_t len;
    int regions;
    bool ok;
  } cases[] = {
      {10 + 2 * 164 + 100, 2, false}, // two records and part of a third
      {10 + 2 * 164 + 1, 2, false},   // one stray byte
      {10 + 2 * 164, 2, true},        // ends on a record boundary
      {6, 0, false},                  // short header
  };
  for (auto c : cases) {
    root.write("/regions2", full.substr(0, c.len));
    Maps back;
    EXPECT_EQ(back.map.load(&root.fs), c.ok) << c.len;
    EXPECT_EQ(back.map.getCount(), c.regions) << c.len;
  }

  // A missing file is reported as a failure, but the regions already in the table stay.
  Maps missing;
  put(missing.map, "kept", nullptr, 0);
  std::filesystem::remove(root.host("/regions2"));
  EXPECT_FALSE(missing.map.load(&root.fs));
  EXPECT_EQ(missing.map.getCount(), 1);
}

namespace {

// Writes id and parent with the low byte first and the name at offset 4. The zero flags allow
// floods. The flags sit at offset 35, so a name may have at most 30 characters plus its
// terminator.
std::string regionRecord(uint16_t id, uint16_t parent, const char* name) {
  std::string rec(164, '\0');
  rec[0] = (char)id;
  rec[1] = (char)(id >> 8);
  rec[2] = (char)parent;
  rec[3] = (char)(parent >> 8);
  memcpy(&rec[4], name, strlen(name));
  return rec;
}

} // namespace

TEST(AdminRegions, DamagedTableStillPrintsAFiniteTree) {
  TempRoot root;
  std::string header(10, '\0');
  // Sets next_id to 5; the other header fields stay zero, which makes id 0 the home region.
  header[8] = 5;
  // a record claiming id 0 would be its own child
  root.write("/regions2", header + regionRecord(0, 0, "loop"));
  Maps m;
  ASSERT_TRUE(m.map.load(&root.fs));
  // The record shares id 0 with the wildcard, so both lines carry the home mark, and the record is
  // printed once instead of under itself.
  EXPECT_EQ(m.tree(), "*^ F\n loop^ F\n");

  // three records sharing id 1 under their own id are each other's children:
  // unbounded, the printout would branch twice per level
  root.write("/regions2", header + regionRecord(1, 0, "top") + regionRecord(1, 1, "b") + regionRecord(1, 1, "c") +
                              regionRecord(1, 1, "d"));
  Maps dup;
  ASSERT_TRUE(dup.map.load(&root.fs));
  // A sink without the reply size limit is needed here, or the buffer could cut the text before
  // the line limit is reached.
  StringSink out;
  dup.map.exportTo(out);
  // The printout stops after MAX_REGIONS lines plus the wildcard line, even though b and c keep
  // appearing as each other's children.
  EXPECT_EQ(std::count(out.text.begin(), out.text.end(), '\n'), RegionMap::MAX_REGIONS + 1);
  EXPECT_EQ(out.text.rfind("*^ F\n top F\n  b F\n   c F\n    b F\n", 0), 0u) << out.text;
}

TEST(AdminRegions, InterruptedSaveKeepsThePreviousFile) {
  TempRoot root;
  Maps m;
  put(m.map, "eu", nullptr, 0);
  ASSERT_TRUE(m.map.save(&root.fs));
  const std::string before = root.read("/regions2");
  // The failed save goes to another file system object, and the file written earlier through root
  // must keep its bytes.
  PortduinoMeshFS unmounted; // every open fails
  put(m.map, "us", nullptr, 0);
  EXPECT_FALSE(m.map.save(&unmounted));
  EXPECT_EQ(root.read("/regions2"), before);
}

// loadLine collects regions in a second table and uses the live one to look up known names, which
// keep their id and flags. The blank line puts the new table in place of the old one, so regions
// that were not pasted, such as old, are gone.
TEST(AdminRegions, PastedTreeReplacesTheLiveTable) {
  Maps live;
  RegionEntry* eu = put(live.map, "eu", nullptr, 0);
  put(live.map, "de", eu, REGION_DENY_FLOOD);
  put(live.map, "old", nullptr, 0);
  live.map.setHomeRegion(eu);
  live.map.setDefaultRegion(eu);
  live.map.getWildcard()->flags = REGION_DENY_FLOOD;
  const uint16_t de_id = live.map.findByName("de")->id;

  Maps loading;
  // Holds the latest region seen at each indent; a line takes its parent from the entry one level
  // up. Deeper entries are not cleared when the indent shrinks, which is how orphan ends up under
  // fr.
  RegionEntry* stack[RegionMap::LOAD_STACK_SIZE];
  RegionMap::beginLoad(loading.map, live.map, stack);
  char reply[CommonCLI::REPLY_SIZE];
  const char* lines[] = {
      "*",            // the wildcard line: ignored
      " eu^ F",       // '^' is a name character: a new region "eu^"
      "  de F",       // known: keeps its id and its flags (denied)
      "  fr F",       // new, allowed
      "   paris",     // new, denied
      " us",          // new under the wildcard, denied
      "   orphan F",  // indent 3 still finds "fr" on the stack at indent 2
      "         x F", // indent 9: ignored
      " bad.name F",  // the name stops at '.', "bad" is created
      "        ",     // blank: ends the load
  };
  for (const char* line : lines) {
    // Cleared before each line, so that a reply before the final line would be noticed.
    reply[0] = 0;
    bool done = RegionMap::loadLine(live.map, loading.map, stack, line, reply);
    EXPECT_EQ(done, StrHelper::isBlank(line)) << line;
    if (!done) {
      EXPECT_STREQ(reply, "") << line;
    }
  }
  // Of the ten lines, the wildcard line, the one indented too far and the blank one add nothing,
  // which leaves seven regions.
  EXPECT_STREQ(reply, "OK - loaded 7 regions");
  EXPECT_EQ(live.map.getCount(), 7);
  EXPECT_EQ(live.map.findByName("old"), nullptr);
  EXPECT_EQ(live.map.findByName("de")->id, de_id);
  EXPECT_EQ(live.map.findByName("de")->flags, REGION_DENY_FLOOD);
  EXPECT_EQ(live.map.findByName("de")->parent, live.map.findByName("eu^")->id);
  EXPECT_EQ(live.map.findByName("fr")->flags, 0);
  EXPECT_EQ(live.map.findByName("paris")->flags, REGION_DENY_FLOOD);
  // Home, default region and wildcard flags are not carried over: home returns to the wildcard,
  // the default to null, and the wildcard allows floods again.
  EXPECT_EQ(live.map.home_id, 0);
  EXPECT_EQ(live.map.getDefaultRegion(), nullptr);
  EXPECT_EQ(live.map.getWildcard()->flags, 0);
  EXPECT_EQ(live.map.findByName("eu^")->id, 4); // new ids continue after the old table's
  // The old table had used ids 1 to 3. Six of the seven regions are new and take 4 to 9, while de
  // keeps its own id.
  EXPECT_EQ(live.map.next_id, 10);
  EXPECT_EQ(live.tree(), "*^ F\n eu^ F\n  de\n  fr F\n   paris\n   orphan F\n us\n bad F\n");
}

// Home is the wildcard here because its line is ignored on loading. On another region the '^'
// would be read as part of the name.
TEST(AdminRegions, PrintedTreeLoadsBackUnchanged) {
  Maps live;
  RegionEntry* eu = put(live.map, "eu", nullptr, 0);
  put(live.map, "de", eu, 0);
  put(live.map, "us", nullptr, REGION_DENY_FLOOD);
  live.map.getWildcard()->flags = REGION_DENY_FLOOD;
  live.map.setHomeRegion(live.map.getWildcard());
  const std::string before = live.tree();

  Maps loading;
  RegionEntry* stack[RegionMap::LOAD_STACK_SIZE];
  RegionMap::beginLoad(loading.map, live.map, stack);
  char reply[CommonCLI::REPLY_SIZE] = "";
  std::string text = before;
  size_t pos = 0;
  // Relies on the tree ending with a newline. Without one, find would return npos, and adding 1
  // would send pos back to 0.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    RegionMap::loadLine(live.map, loading.map, stack, text.substr(pos, nl - pos).c_str(), reply);
    pos = nl + 1;
  }
  // An empty line ends the load just as a line of spaces does.
  EXPECT_TRUE(RegionMap::loadLine(live.map, loading.map, stack, "", reply));
  EXPECT_STREQ(reply, "OK - loaded 3 regions");
  live.map.getWildcard()->flags = REGION_DENY_FLOOD; // the load resets it
  EXPECT_EQ(live.tree(), before);
}

// The steps run in order on one node, and each depends on the state left by those before it. The
// command allows floods on a region it creates, unlike a plain putRegion. "region default *" is
// accepted, but the next query reads it back as <null>.
TEST(AdminRegions, RegionCommandsAndTheirReplies) {
  TestNode node;
  // A fixed clock makes the timestamp checked at the end predictable.
  node.clock.now = 1800000000;
  const struct {
    const char* line;
    const char* reply;
  } steps[] = {
      {"region", "*^ F\n"},
      {"region put eu", "OK - (flood allowed)"},
      {"region put de eu", "OK - (flood allowed)"},
      {"region put us", "OK - (flood allowed)"},
      {"region denyf us", "OK"},
      {"region denyf zz", "Err - unknown region"},
      {"region put x nowhere", "Err - unknown parent"},
      {"region put a.b", "Err - unable to put"},
      {"region put eu de", "Err - unable to put"}, // would loop
      {"region get de", " de (eu) F"},
      {"region get us", " us "},
      {"region get zz", "Err - unknown region"},
      {"region home", " home is *"},
      {"region home eu", " home is now eu"},
      {"region home", " home is eu"},
      {"region", "* F\n eu^ F\n  de F\n us\n"},
      {"region list denied", "us"},
      {"region allowf us", "OK"},
      {"region list denied", "-none-"},
      {"region list allowed", "*,eu,de,us"},
      {"region list foo", "Err - use 'allowed' or 'denied'"},
      {"region remove eu", "Err - not empty"},
      {"region remove *", "Err - not empty"},
      {"region remove zz", "Err - not found"},
      {"region remove de", "OK"},
      {"region default", " default scope is <null>"},
      {"region default eu", " default scope is now eu"},
      {"region default", " default scope is eu"},
      {"region default <null>", " default scope is now <null>"},
      {"region default *", " default scope is now *"},
      {"region default", " default scope is <null>"},
      {"region default newbie", " default scope is now newbie"},
      {"region bogus", "Err - ??"},
      {"region get", "Err - ??"},
      {"region load", ""},
      {"region def", "Err - empty def"},
      {"region def   ", "Err - empty def"},
      {"region def |x", "Err - empty name"},
      {"region def it|", "Err - empty jump"},
      {"region def pt|zz", "Err - unknown jump: zz"}, // "pt" is made before the jump fails
      {"region def a.b", "Err - put failed: a.b"},
      {"region def nl ams|* es  ", "* F\n eu^ F\n us F\n newbie F\n pt F\n nl F\n  ams F\n es F\n"},
      {"region save", "OK"},
  };
  for (auto s : steps) EXPECT_EQ(node.run(s.line), s.reply) << s.line;

  // The empty reply to "region load" goes with one started load. The four default changes are eu,
  // <null>, * and newbie; queries without an argument do not count.
  EXPECT_EQ(node.loads_started, 1);
  EXPECT_EQ(node.default_changes, 4);
  // Naming an unknown region as the default creates it, with floods allowed.
  EXPECT_EQ(node.map.findByName("newbie")->flags, 0);
  EXPECT_EQ(node.default_region, node.map.findByName("newbie"));
  EXPECT_EQ(node.prefs.discovery_mod_timestamp, 1800000000u);
  // Loading into a separate table shows that "region save" wrote all the regions to disk; the
  // preference file must exist by then as well.
  Maps saved;
  ASSERT_TRUE(saved.map.load(&node.root.fs));
  EXPECT_EQ(saved.map.getCount(), node.map.getCount());
  EXPECT_NE(node.root.read("/prefs.json"), "");
}

TEST(AdminRegions, SaveFailureIsReported) {
  TestNode node;
  // Pointing the file system at a missing directory makes the save fail, and the command has to
  // pass that on in its reply.
  node.root.fs.mountpoint("/nonexistent-admin-test-root");
  EXPECT_EQ(node.run("region save"), "Err - save failed");
}
