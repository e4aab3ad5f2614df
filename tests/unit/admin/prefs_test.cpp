// The preference file: its exact text, the tolerant reader, syntax errors,
// the legacy record conversion and the save rules.
#include <gtest/gtest.h>

#include <AtomicFile.h>
#include <BufStream.h>
#include <IdentityStore.h>
#include <NodePrefs.h>
#include <signal.h>
#include <sys/resource.h>

#include "AdminFixture.h"

using namespace admin_test;

namespace {

// Serialises into memory, so a test can search the text without a file system. A failed save is
// recorded as a non-fatal failure, and the text gathered so far is still returned.
std::string saveText(NodePrefs& p) {
  StringSink sink;
  EXPECT_TRUE(p.saveSerial(sink));
  return sink.text;
}

// Compared byte for byte, so key order, section order and number format all count. A bandwidth of
// 62.5 appears as 62.5000, but a zero is a bare 0 even for fields that take decimals, such as lat
// and rxdelay. A change to the saved keys means changing this string too.
const char* const EXAMPLE =
    "{name:\"Repeater\",pass:\"\",guest:\"\",owner:\"\",adv_int:0,f_adv_int:47,lat:0,lon:0,"
    "radio:{freq:869.6180,bw:62.5000,sf:8,cr:5,cad:0,int_thr:0,rxgain:1,fem_rxgain:1,fem_txgain:0,tx:22,"
    "af:1.0000,rxdelay:0,f_txdelay:0.5000,d_txdelay:0.3000,agc_int:0,hash_mode:0,multi_ack:0},"
    "bridge:{en:1,delay:500,src:0,baud:115200,ch:1,secret:\"\"},gps:{en:0,int:0,adv_loc:2},"
    "repeat:{disable:0,f_max:64,f_max_uns:64,f_max_adv:8,loop:0},room:{rd_only:0},"
    "power:{adc_mult:0,pwr_sav_en:0}}";

} // namespace

TEST(AdminPrefs, DefaultsWithEmptySecretsSaveAsTheExactExampleFile) {
  TestNode node;
  // Both secrets have non-empty build defaults, so they are cleared to match the empty strings in
  // EXAMPLE.
  node.prefs.password[0] = 0;
  node.prefs.bridge_secret[0] = 0;
  node.cli.savePrefs(); // reduces the 2-minute advert interval to 0 first
  EXPECT_EQ(node.root.read("/prefs.json"), EXAMPLE);
  EXPECT_FALSE(node.root.hostExists("/prefs.json.tmp"));
}

TEST(AdminPrefs, BuildDefaultsAreNotEmpty) {
  NodePrefs p;
  p.setDefaults();
  EXPECT_GT(strlen(p.password), 0u);
  EXPECT_GT(strlen(p.bridge_secret), 0u);
  // The length has to stay below the array size to leave a byte for the terminator.
  EXPECT_LT(strlen(p.password), sizeof(p.password));
}

// Covers a negative integer, coordinates with six decimals, other fractions with four, and a bare
// 0 for zero. Quotes, backslashes, newlines and carriage returns inside a text become
// two-character escapes.
TEST(AdminPrefs, NumbersAndTextsAreWrittenInTheirForms) {
  NodePrefs p;
  p.setDefaults();
  p.tx_power_dbm = -9;
  p.node_lat = 51.5;
  p.node_lon = -0.1276;
  p.rx_delay_base = 0.5f;
  strcpy(p.node_name, "a\"b\\c");
  strcpy(p.owner_info, "line1\nline2\r");
  std::string t = saveText(p);
  EXPECT_NE(t.find("tx:-9,"), std::string::npos) << t;
  EXPECT_NE(t.find("lat:51.500000,lon:-0.127600,"), std::string::npos) << t;
  EXPECT_NE(t.find("rxdelay:0.5000,"), std::string::npos) << t;
  EXPECT_NE(t.find("adc_mult:0,"), std::string::npos) << t;
  EXPECT_NE(t.find("name:\"a\\\"b\\\\c\""), std::string::npos) << t;
  EXPECT_NE(t.find("owner:\"line1\\nline2\\r\""), std::string::npos) << t;

  // Reading the text into a second object shows that the escapes and number forms lose nothing:
  // six decimals are enough for -0.1276 to come back as the same double.
  NodePrefs back;
  TextStream in(t);
  EXPECT_TRUE(back.loadSerial(in));
  EXPECT_STREQ(back.node_name, "a\"b\\c");
  EXPECT_STREQ(back.owner_info, "line1\nline2\r");
  EXPECT_EQ(back.tx_power_dbm, -9);
  EXPECT_DOUBLE_EQ(back.node_lat, 51.5);
  EXPECT_DOUBLE_EQ(back.node_lon, -0.1276);
  EXPECT_FLOAT_EQ(back.freq, 869.618f);
  EXPECT_EQ(back.bridge_baud, 115200u);
  EXPECT_EQ(back.flood_max_advert, 8);
  EXPECT_EQ(back.advert_loc_policy, 2);
  EXPECT_STREQ(back.bridge_secret, p.bridge_secret);
}

// Sections may come in any order, and unknown keys are skipped even when they hold nested objects.
// The comma is missing twice, after the closing brace of repeat and after that of radio, and both
// times the next key is still read.
TEST(AdminPrefs, ReaderAcceptsWhitespaceReorderedSectionsAndUnknownKeys) {
  const char* text =
      " {\n\tpower: {pwr_sav_en:1}, repeat:{ f_max: 12 ,loop:2 }\r\n"
      "  unknown:\"x\", extra:{deep:{deeper:5}},\n"
      "  radio:{sf:11,tx:-3,bw:125,af:2.5}\n"
      "  name:\"Hill\"\n}\n";
  // The defaults are set first because a key absent from the text leaves its field alone, which
  // the check on cr relies on.
  NodePrefs p;
  p.setDefaults();
  TextStream in(text);
  EXPECT_TRUE(p.loadSerial(in));
  EXPECT_EQ(p.powersaving_enabled, 1);
  EXPECT_EQ(p.flood_max, 12);
  EXPECT_EQ(p.loop_detect, 2);
  EXPECT_EQ(p.sf, 11);
  EXPECT_EQ(p.tx_power_dbm, -3);
  EXPECT_FLOAT_EQ(p.bw, 125.0f);
  EXPECT_FLOAT_EQ(p.airtime_factor, 2.5f);
  EXPECT_STREQ(p.node_name, "Hill"); // a key may follow a closing brace without a comma
  EXPECT_EQ(p.cr, 5);                 // untouched
}

// Values are stored as they are parsed and are not rolled back. In most cases adv_int becomes 3
// before the bad part, while the 9 meant for f_adv_int is not stored, so 3 and 47 remain. The
// quoted key fails before anything is stored, which leaves 1 and 47.
TEST(AdminPrefs, SyntaxErrorsStopLoadingAndKeepEarlierValues) {
  struct Case {
    const char* text;
    uint8_t adv_int;   // expected afterwards (default 1)
    uint8_t f_adv_int; // expected afterwards (default 47)
  };
  // Kept in a named string because the table below stores its c_str() pointer, which must stay
  // valid through the loop.
  const std::string long_value = "{adv_int:3,name:\"" + std::string(128, 'n') + "\",f_adv_int:9}";
  // The nesting case counts the outer brace: a to g open seven more objects, which makes eight
  // levels.
  const Case cases[] = {
      {"{adv_int:3,bad1:4,f_adv_int:9}", 3, 47},        // digit in a key
      {"{\"adv_int\":3}", 1, 47},                       // quoted key
      {"{adv_int:3,f_adv_int:NINE}", 3, 47},            // upper case in a bare value
      {"{adv_int:3,f_adv_int:+9}", 3, 47},              // '+' in a bare value
      {"{adv_int:3,abcdefghijklmnop:1,f_adv_int:9}", 3, 47}, // 16-character key
      {long_value.c_str(), 3, 47},                      // 128-character quoted value
      {"{adv_int:3,name:\"a\\tb\",f_adv_int:9}", 3, 47}, // unknown escape
      {"{adv_int:3,a:{b:{c:{d:{e:{f:{g:{h:1}}}}}}},f_adv_int:9}", 3, 47}, // 8 levels
      {"{adv_int:3,f_adv_int:[9]}", 3, 47},             // arrays
      {"{adv_int:3,f_adv_int :9}", 3, 47},             // space inside the key token
      {"{adv_int:3}}", 3, 47},                          // one close too many
      {"{adv_int:3,f_adv_int:9", 3, 47},                // unfinished: the last value never ends
  };
  for (const Case& c : cases) {
    // A fresh object for each case keeps the 3 stored by one text from hiding a failure in the
    // next.
    NodePrefs p;
    p.setDefaults();
    TextStream in(c.text);
    EXPECT_FALSE(p.loadSerial(in)) << c.text;
    EXPECT_EQ(p.advert_interval, c.adv_int) << c.text;
    EXPECT_EQ(p.flood_advert_interval, c.f_adv_int) << c.text;
  }
}

// An empty stream counts as success, unlike a text that breaks off inside an object. Comparing two
// full saves checks all saved fields at once.
TEST(AdminPrefs, EmptyFileChangesNothingAndSucceeds) {
  NodePrefs p;
  p.setDefaults();
  const std::string before = saveText(p);
  TextStream in("");
  EXPECT_TRUE(p.loadSerial(in));
  EXPECT_EQ(saveText(p), before);
}

// A text longer than its field is not a syntax error: it is cut and loading goes on. The guest
// password is the boundary case, with 16 characters of which 15 are kept before the terminator.
// The 40-character name shrinks to 31.
TEST(AdminPrefs, OverlongTextsAreCutToTheirFields) {
  NodePrefs p;
  p.setDefaults();
  TextStream in("{pass:\"0123456789abcdefXYZ\",guest:\"0123456789abcdef\",name:\"" + std::string(40, 'x') + "\"}");
  EXPECT_TRUE(p.loadSerial(in));
  EXPECT_STREQ(p.password, "0123456789abcde");
  EXPECT_STREQ(p.guest_password, "0123456789abcde");
  EXPECT_EQ(strlen(p.node_name), 31u);
}

// Numbers read from the JSON text wrap instead of being clamped or refused: 300 becomes 44, 200
// becomes -56 as a signed byte, 70000 becomes 4464, and 4294967297, which is 2^32 + 1, becomes 1.
TEST(AdminPrefs, NumbersAreTruncatedToTheFieldWidth) {
  NodePrefs p;
  TextStream in("{adv_int:300,radio:{tx:200},bridge:{delay:70000,baud:4294967297}}");
  EXPECT_TRUE(p.loadSerial(in));
  EXPECT_EQ(p.advert_interval, 300 % 256);
  EXPECT_EQ(p.tx_power_dbm, (int8_t)200);
  EXPECT_EQ(p.bridge_delay, 70000 % 65536);
  EXPECT_EQ(p.bridge_baud, 1u);
}

// The interval counts units of two minutes, so 29 means 58 minutes and is switched off, while 30
// is exactly one hour and stays. The save changes the live preferences as well as the file.
TEST(AdminPrefs, SaveSwitchesOffZeroHopAdvertsUnderAnHour) {
  const struct {
    uint8_t before, after;
  } cases[] = {{1, 0}, {29, 0}, {30, 30}, {120, 120}, {0, 0}};
  for (auto c : cases) {
    TestNode node;
    node.prefs.advert_interval = c.before;
    node.cli.savePrefs();
    // The cast makes a failure message print the number, since a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(node.prefs.advert_interval, c.after) << (int)c.before;
    NodePrefs back;
    TextStream in(node.root.read("/prefs.json"));
    ASSERT_TRUE(back.loadSerial(in));
    EXPECT_EQ(back.advert_interval, c.after);
  }
}

TEST(AdminPrefs, LoadPrefersTheFileAndKeepsDefaultsWithoutOne) {
  TestNode node;
  node.cli.loadPrefs(&node.root.fs);
  EXPECT_STREQ(node.prefs.node_name, "Repeater");
  EXPECT_FALSE(node.root.hostExists("/prefs.json")); // nothing written

  // A file with just two keys is enough; loading does not need the complete set.
  node.root.write("/prefs.json", "{name:\"Saved\",radio:{sf:10}}");
  node.cli.loadPrefs(&node.root.fs);
  EXPECT_STREQ(node.prefs.node_name, "Saved");
  EXPECT_EQ(node.prefs.sf, 10);
}

namespace {

// Copies the raw bytes of v, so its type decides how many bytes are written; that is why call
// sites cast. The caller must keep ofs + sizeof(v) within the record. memcpy also allows unaligned
// offsets such as 131.
template <typename T> void put(std::string& rec, size_t ofs, T v) { memcpy(&rec[ofs], &v, sizeof(v)); }

// Builds a full 295-byte record whose last byte, at offset 294, is cad_enabled. Bytes not set here
// stay zero. Several values lie outside their ranges so that the loader's clamping shows.
std::string legacyRecord() {
  std::string rec(295, '\0');
  put(rec, 0, 2.0f);                  // airtime_factor
  memcpy(&rec[4], "Old Node", 8);     // node_name
  put(rec, 40, 48.25);                // node_lat
  memcpy(&rec[56], "0123456789abcdefgh", 16); // password without a terminator
  put(rec, 72, 100.0f);               // freq, below range
  put(rec, 76, (int8_t)40);           // tx power, above range
  rec[78] = 60;                       // advert_interval
  put(rec, 84, 5.0f);                 // tx_delay_factor, above range
  rec[112] = 4;                       // sf, below range
  rec[113] = 9;                       // cr, above range
  rec[115] = 7;                       // multi_acks
  put(rec, 116, 250.0f);              // bw
  rec[125] = 12;                      // flood_advert_interval
  put(rec, 131, (uint32_t)300);       // bridge_baud, below range
  memcpy(&rec[170], "owner\ntext", 10);
  rec[290] = 5;                       // rx_boosted_gain
  rec[294] = 1;                       // cad_enabled
  return rec;
}

} // namespace

// With no /prefs.json present, the load falls back to /com_prefs, limits each bad value to the
// nearest bound and writes the JSON file itself. No savePrefs call is needed.
TEST(AdminPrefs, LegacyRecordIsSanitisedAndConvertedAtOnce) {
  TestNode node;
  node.root.write("/com_prefs", legacyRecord());
  node.cli.loadPrefs(&node.root.fs);
  NodePrefs& p = node.prefs;
  // Numbers move to the nearest limit: sf 4 to 5, freq 100 to 150, cr 9 to 8, power 40 to 30,
  // delay factor 5 to 2, baud 300 to 9600. The switches multi_acks (7) and rx_boosted_gain (5)
  // become 1.
  EXPECT_EQ(p.sf, 5);
  EXPECT_FLOAT_EQ(p.freq, 150.0f);
  EXPECT_EQ(p.cr, 8);
  EXPECT_EQ(p.tx_power_dbm, 30);
  EXPECT_FLOAT_EQ(p.tx_delay_factor, 2.0f);
  EXPECT_EQ(p.multi_acks, 1);
  EXPECT_EQ(p.bridge_baud, 9600u);
  EXPECT_EQ(p.rx_boosted_gain, 1);
  EXPECT_EQ(p.cad_enabled, 1);
  EXPECT_FLOAT_EQ(p.airtime_factor, 2.0f);
  EXPECT_FLOAT_EQ(p.bw, 250.0f);
  EXPECT_DOUBLE_EQ(p.node_lat, 48.25);
  EXPECT_STREQ(p.node_name, "Old Node");
  EXPECT_STREQ(p.password, "0123456789abcde");
  EXPECT_STREQ(p.owner_info, "owner\ntext");
  EXPECT_EQ(p.advert_interval, 60);
  EXPECT_EQ(p.flood_advert_interval, 12);
  EXPECT_EQ(p.radio_fem_txgain, 0); // not in the record: default kept

  // written at once, without the advert reduction; the legacy file stays
  std::string json = node.root.read("/prefs.json");
  EXPECT_NE(json.find("sf:5,"), std::string::npos) << json;
  EXPECT_NE(json.find("freq:150.0000,"), std::string::npos) << json;
  EXPECT_TRUE(node.root.hostExists("/com_prefs"));

  // A second CLI with fresh preferences starts on the same root, where both files now exist. The
  // clamped sf and the newline in owner_info must come back.
  NodePrefs again;
  again.setDefaults();
  CommonCLI cli2(node.board, node.clock, node.sensors, node.map, node.acl, &again, &node);
  cli2.loadPrefs(&node.root.fs);
  EXPECT_EQ(again.sf, 5);
  EXPECT_STREQ(again.owner_info, "owner\ntext");
}

// The first 80 bytes hold the name at offset 4 and the power at 76, but not sf at 112 or the baud
// rate at 131. Covered fields are still clamped, so 40 becomes 30.
TEST(AdminPrefs, ShortLegacyRecordFillsOnlyWhatItCovers) {
  TestNode node;
  node.root.write("/com_prefs", legacyRecord().substr(0, 80));
  node.cli.loadPrefs(&node.root.fs);
  EXPECT_STREQ(node.prefs.node_name, "Old Node");
  EXPECT_EQ(node.prefs.tx_power_dbm, 30);
  EXPECT_EQ(node.prefs.sf, 8); // beyond the end: the default stays
  EXPECT_EQ(node.prefs.bridge_baud, 115200u);
}

TEST(AdminPrefs, InterruptedSaveLeavesThePreviousFileLoadable) {
  TestNode node;
  strcpy(node.prefs.node_name, "First");
  node.cli.savePrefs();
  const std::string first = node.root.read("/prefs.json");
  {
    // the new content is written and flushed, then the process "dies" before the rename
    AtomicFile af(node.root.fs, "/prefs.json");
    ASSERT_TRUE(af.open());
    af.write("{name:\"Second\"");
    // The flush pushes the bytes into the temporary file, so the copy below has real partial
    // content.
    af.flush();
    EXPECT_EQ(node.root.read("/prefs.json"), first);
    // a crash would leave the temporary file behind; make sure it is harmless
    std::filesystem::copy_file(node.root.host("/prefs.json.tmp"), node.root.host("/leftover"));
  }
  // The copy was taken while af was in scope and goes back after af is gone, so the leftover does
  // not depend on what closing af does to the temporary file.
  std::filesystem::rename(node.root.host("/leftover"), node.root.host("/prefs.json.tmp"));
  EXPECT_EQ(node.root.read("/prefs.json"), first);
  NodePrefs back;
  CommonCLI cli2(node.board, node.clock, node.sensors, node.map, node.acl, &back, &node);
  cli2.loadPrefs(&node.root.fs);
  EXPECT_STREQ(back.node_name, "First");

  // the next save replaces both
  strcpy(node.prefs.node_name, "Third");
  node.cli.savePrefs();
  EXPECT_NE(node.root.read("/prefs.json").find("Third"), std::string::npos);
  EXPECT_FALSE(node.root.hostExists("/prefs.json.tmp"));
}

namespace {

// While alive, files of this process cannot grow beyond `bytes`: the disk
// "fills up" in the middle of a save.
class FileSizeLimit {
public:
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. It is ignored before
  // the limit is lowered, so an oversized write fails with an error that the save code can report.
  explicit FileSizeLimit(rlim_t bytes) {
    _old_handler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &_old);
    rlimit lim = _old;
    // Lowering just the soft limit lets the destructor raise it again without privileges.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    // The limit is restored before the handler, so the signal stays ignored while the small limit
    // is in force.
    setrlimit(RLIMIT_FSIZE, &_old);
    signal(SIGXFSZ, _old_handler);
  }

private:
  rlimit _old;
  void (*_old_handler)(int);
};

} // namespace

TEST(AdminPrefs, SavesTheDiskCannotTakeKeepThePreviousFiles) {
  TestNode node;
  strcpy(node.prefs.node_name, "First");
  ASSERT_TRUE(node.cli.savePrefs(&node.root.fs));
  IdentityStore ids(node.root.fs, "/identity");
  ASSERT_TRUE(ids.save("_main", node.self));
  node.map.putRegion("eu", 0, 0);
  ASSERT_TRUE(node.map.save(&node.root.fs));
  const std::string prefs = node.root.read("/prefs.json");
  const std::string identity = node.root.read("/identity/_main.id");
  const std::string regions = node.root.read("/regions2");

  // Preferences, identity and regions all change in memory first, so a save that got through would
  // leave different bytes on disk.
  strcpy(node.prefs.node_name, "Second");
  FixedRNG rng(99);
  mesh::LocalIdentity other(&rng);
  node.map.putRegion("us", 0, 0);
  {
    // The limit is per file and covers the whole process. With two regions the table needs 10 + 2
    // * 164 = 338 bytes, far above 64. The inner block ends the limit before the files are
    // checked.
    FileSizeLimit limit(64);
    EXPECT_FALSE(node.cli.savePrefs(&node.root.fs));
    EXPECT_TRUE(ids.save("_main", other)); // reported as saved, as an identity save always is
    EXPECT_FALSE(node.map.save(&node.root.fs));
  }
  EXPECT_EQ(node.root.read("/prefs.json"), prefs);
  EXPECT_EQ(node.root.read("/identity/_main.id"), identity);
  EXPECT_EQ(node.root.read("/regions2"), regions);
  EXPECT_FALSE(node.root.hostExists("/prefs.json.tmp"));
  EXPECT_FALSE(node.root.hostExists("/identity/_main.id.tmp"));

  EXPECT_TRUE(node.cli.savePrefs(&node.root.fs)); // with room again
  EXPECT_NE(node.root.read("/prefs.json").find("Second"), std::string::npos);
}

TEST(AdminPrefs, SaveWithoutAWritableRootFails) {
  NodePrefs p;
  PortduinoMeshFS unmounted;
  // The node just supplies the collaborators; the save goes to the unmounted file system.
  TestNode node;
  CommonCLI cli(node.board, node.clock, node.sensors, node.map, node.acl, &p, &node);
  EXPECT_FALSE(cli.savePrefs(&unmounted));
}
