// Advert app data: what the builder encodes and what the parser accepts.
#include <gtest/gtest.h>

#include <helpers/AdvertDataHelpers.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
// Returns just the bytes written, so tests can compare both content and length.
std::vector<uint8_t> encode(const AdvertDataBuilder& b) {
  uint8_t buf[MAX_ADVERT_DATA_SIZE];
  uint8_t n = b.encodeTo(buf);
  return std::vector<uint8_t>(buf, buf + n);
}
std::vector<uint8_t> le32(int32_t v) {
  // Converted to unsigned first, so that the shifts of a negative value are well defined: -1
  // becomes four 0xFF bytes.
  uint32_t u = (uint32_t)v;
  return {(uint8_t)u, (uint8_t)(u >> 8), (uint8_t)(u >> 16), (uint8_t)(u >> 24)};
}
} // namespace

TEST(AdvertData, Encoding) {
  // The first byte combines the type in its low bits with flags for what follows: 0x82 is type 2
  // plus 0x80 for a name.
  std::vector<uint8_t> plain = {0x82, 'R', 'e', 'p', 'e', 'a', 't', 'e', 'r'};
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, "Repeater")), plain);

  // 0x10 is added for a position, which follows as latitude and then longitude, each a
  // little-endian count of millionths of a degree.
  std::vector<uint8_t> loc = {0x92};
  for (auto v : {le32(52500000), le32(13250000)}) loc.insert(loc.end(), v.begin(), v.end());
  loc.insert(loc.end(), plain.begin() + 1, plain.end());
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, "Repeater", 52.5, 13.25)), loc);

  // Truncation toward zero.
  std::vector<uint8_t> tiny = encode(AdvertDataBuilder(ADV_TYPE_REPEATER, nullptr, -0.0000015, 0.0));
  // -0.0000015 degrees is -1.5 millionths, which becomes -1; rounding down would give -2.
  EXPECT_EQ(std::vector<uint8_t>(tiny.begin() + 1, tiny.begin() + 5), le32(-1));
  EXPECT_EQ(tiny[0], 0x12);
  // One flag byte and two 4-byte coordinates; the null name adds nothing and leaves 0x80 unset.
  EXPECT_EQ(tiny.size(), 9u);

  // The position setting is unchecked: nonsense values saturate, NaN is 0.
  struct Pos {
    // Used for both coordinates. 3000 degrees would be 3,000,000,000 millionths, above the int32_t
    // maximum of 2,147,483,647, so it is held at that limit.
    double deg;
    int32_t want;
  } positions[] = {{3000.0, INT32_MAX}, {-1e300, INT32_MIN}, {std::nan(""), 0}};
  for (const Pos& c : positions) {
    SCOPED_TRACE(c.deg);
    std::vector<uint8_t> enc = encode(AdvertDataBuilder(ADV_TYPE_REPEATER, nullptr, c.deg, c.deg));
    EXPECT_EQ(std::vector<uint8_t>(enc.begin() + 1, enc.begin() + 5), le32(c.want));
    EXPECT_EQ(std::vector<uint8_t>(enc.begin() + 5, enc.begin() + 9), le32(c.want));
  }

  // Feature words sit between position and name.
  AdvertDataBuilder feat(ADV_TYPE_CHAT, "n");
  feat.setFeat1(0x0102);
  feat.setFeat2(0x0304);
  // 0xE1 is type 1 with 0x80 for the name and 0x60 for the two feature words, each stored low byte
  // first.
  EXPECT_EQ(encode(feat), (std::vector<uint8_t>{0xE1, 0x02, 0x01, 0x04, 0x03, 'n'}));
  // An empty name is treated like a null one: no flag and no bytes.
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, "")), std::vector<uint8_t>{0x02});
}

TEST(AdvertData, LongNamesAreCutAtCharacterBoundaries) {
  std::string name40(40, 'x');
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, name40.c_str())).size(), 32u);         // 31 name bytes
  // The total is capped at 32 bytes, so the flag byte and 8 position bytes leave 32 - 9 = 23 for
  // the name.
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, name40.c_str(), 1, 1)).size(), 32u);   // 23 name bytes

  // 22 ASCII bytes, then a 2-byte character whose second byte would be the 24th.
  std::string split = std::string(22, 'a') + "\xC3\xB1" + "zz";
  std::vector<uint8_t> enc = encode(AdvertDataBuilder(ADV_TYPE_REPEATER, split.c_str(), 1, 1));
  // The 23rd name byte would fit, but it is just half of the character, so the name ends after 22.
  EXPECT_EQ(enc.size(), 9u + 22u);
  // A name that is invalid from its first byte gives no name at all.
  EXPECT_EQ(encode(AdvertDataBuilder(ADV_TYPE_REPEATER, "\x80xyz")), std::vector<uint8_t>{0x02});
}

// Covers complete, flagless and truncated input. Type and hasLatLon come from the first byte, so
// they are still reported when the data behind it is cut short; the coordinates then read 0 and
// the parser is not valid. Name bytes without the 0x80 flag are ignored and do no harm to
// validity.
TEST(AdvertData, Parsing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    bool valid;
    uint8_t type;
    const char* name;
    bool has_loc;
    int32_t lat, lon;
  };
  std::vector<uint8_t> full = {0x92};
  for (auto v : {le32(52500000), le32(-13250000)}) full.insert(full.end(), v.begin(), v.end());
  full.insert(full.end(), {'N', 'o', 'd', 'e'});
  std::vector<uint8_t> name31 = {0x82};
  name31.insert(name31.end(), 31, 'q');
  Case cases[] = {
      {"type only", {0x02}, true, 2, "", false, 0, 0},
      {"position cut short", {0x12, 1, 2, 3, 4}, false, 2, "", true, 0, 0},
      {"name bytes without flag", {0x02, 'a', 'b', 'c'}, true, 2, "", false, 0, 0},
      {"position and name", full, true, 2, "Node", true, 52500000, -13250000},
      {"features cut short", {0x61, 1, 2, 3}, false, 1, "", false, 0, 0},
      {"31-byte name", name31, true, 2, "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", false, 0, 0},
      {"empty", {}, false, 0, "", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AdvertDataParser p(c.data.data(), (uint8_t)c.data.size());
    EXPECT_EQ(p.isValid(), c.valid);
    EXPECT_EQ(p.getType(), c.type);
    EXPECT_STREQ(p.getName(), c.name);
    // The table has no column for this: a case has a name exactly when its expected text is not
    // empty.
    EXPECT_EQ(p.hasName(), c.name[0] != 0);
    EXPECT_EQ(p.hasLatLon(), c.has_loc);
    EXPECT_EQ(p.getIntLat(), c.lat);
    EXPECT_EQ(p.getIntLon(), c.lon);
  }

  // What the builder writes, the parser reads back.
  uint8_t buf[MAX_ADVERT_DATA_SIZE];
  uint8_t n = AdvertDataBuilder(ADV_TYPE_REPEATER, "Tessra", 52.5, 13.25).encodeTo(buf);
  AdvertDataParser back(buf, n);
  EXPECT_TRUE(back.isValid());
  EXPECT_STREQ(back.getName(), "Tessra");
  // 52.5 has an exact binary form, so the round trip can be compared without a tolerance.
  EXPECT_EQ(back.getIntLat(), 52500000);
}
