/*
 * Exercises the packet record in both directions: parsing frames, writing them back, reading
 * single fields, copying paths and hashing. Input frames come from frame, which can state a path
 * length that disagrees with the bytes that follow. Accepted frames must be reproduced exactly by
 * writeTo, so parser and writer check each other. The tests rely throughout on the path-length
 * byte, whose top two bits hold the hash size minus one and whose low six bits hold the number of
 * hashes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Packet.h"
#include "Hex.h"

using test_support::bytesOf;
using test_support::unhex;
using mesh::Packet;

namespace {

// header, optional transport code bytes, path-length byte, path_n path bytes, payload_n payload bytes.
std::vector<uint8_t> frame(uint8_t header, std::vector<uint8_t> codes, int path_len_byte, int path_n, int payload_n) {
  // A negative path_len_byte leaves that byte out, which gives frames that end early. path_n is
  // independent of the stated length, so a frame can promise three path bytes and carry two.
  std::vector<uint8_t> f{header};
  for (uint8_t b : codes) f.push_back(b);
  if (path_len_byte >= 0) f.push_back((uint8_t)path_len_byte);
  for (int i = 0; i < path_n; i++) f.push_back((uint8_t)(0xA0 + i));
  for (int i = 0; i < payload_n; i++) f.push_back((uint8_t)i);
  return f;
}

struct ParseCase {
  const char* name;
  std::vector<uint8_t> bytes;
  bool ok;
};

}  // namespace

TEST(PacketParse, ValidityRules) {
  const std::vector<uint8_t> tc{1, 2, 3, 4};
  // The path limit is 64 bytes: 0x60 means 32 hashes of 2 bytes and just fits, 0x95 means 21 of 3,
  // or 63, and 0x7F means 63 of 2, or 126, and is refused. The top two header bits are the
  // version, so 0x45 is 0x05 with version 1. The largest frame has 1 + 4 + 1 + 64 + 184 = 254
  // bytes, which still fits the 8-bit length argument.
  const ParseCase cases[] = {
      {"version 1 rejected", frame(0x45, {}, 0x00, 0, 4), false},
      {"version 0 accepted", frame(0x05, {}, 0x00, 0, 4), true},
      {"header and path byte only", frame(0x05, {}, 0x00, 0, 0), true},
      {"empty frame", {}, false},
      {"header only", frame(0x05, {}, -1, 0, 0), false},
      {"transport codes cut short", frame(0x00, {1, 2, 3}, -1, 0, 0), false},
      {"transport codes, no path byte", frame(0x00, tc, -1, 0, 0), false},
      {"transport codes and path byte", frame(0x00, tc, 0x00, 0, 0), true},
      {"size code 3", frame(0x05, {}, 0xC1, 1, 4), false},
      {"126 path bytes", frame(0x05, {}, 0x7F, 126, 0), false},
      {"63 path bytes", frame(0x05, {}, 0x3F, 63, 0), true},
      {"32 two-byte hashes", frame(0x05, {}, 0x60, 64, 0), true},
      {"21 three-byte hashes", frame(0x05, {}, 0x95, 63, 2), true},
      {"path longer than frame", frame(0x05, {}, 0x03, 2, 0), false},
      {"184 payload bytes", frame(0x05, {}, 0x00, 0, 184), true},
      {"185 payload bytes", frame(0x05, {}, 0x00, 0, 185), false},
      {"largest frame", frame(0x00, tc, 0x60, 64, 184), true},
  };
  for (const auto& c : cases) {
    Packet p;
    bool ok = p.readFrom(c.bytes.data(), (uint8_t)c.bytes.size());
    EXPECT_EQ(ok, c.ok) << c.name;
    if (ok && c.ok) {
      // Whatever parsed must write back byte for byte.
      uint8_t out[255];
      uint8_t n = p.writeTo(out);
      EXPECT_EQ(bytesOf(out, n), c.bytes) << c.name;
      EXPECT_EQ(p.getRawLength(), (int)c.bytes.size()) << c.name;
    }
  }
}

TEST(PacketParse, FieldsAndTransportCodesLittleEndian) {
  Packet p;
  // 0x42 stands for two hashes of 2 bytes, so the four path bytes end exactly where the payload
  // starts.
  auto f = frame(0x00, {0x34, 0x12, 0x78, 0x56}, 0x42, 4, 3);
  ASSERT_TRUE(p.readFrom(f.data(), (uint8_t)f.size()));
  EXPECT_EQ(p.transport_codes[0], 0x1234);
  EXPECT_EQ(p.transport_codes[1], 0x5678);
  EXPECT_EQ(p.path_len, 0x42);
  EXPECT_EQ(p.getPathHashSize(), 2);
  EXPECT_EQ(p.getPathHashCount(), 2);
  EXPECT_EQ(bytesOf(p.path, 4), (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(p.payload_len, 3);
  EXPECT_EQ(bytesOf(p.payload, 3), (std::vector<uint8_t>{0, 1, 2}));

  // A route without codes clears whatever the record held.
  auto g = frame(0x05, {}, 0x00, 0, 1);
  ASSERT_TRUE(p.readFrom(g.data(), (uint8_t)g.size()));
  EXPECT_EQ(p.transport_codes[0], 0);
  EXPECT_EQ(p.transport_codes[1], 0);
  EXPECT_EQ(p.getRouteType(), mesh::ROUTE_FLOOD);
  EXPECT_EQ(p.getPayloadType(), mesh::PAYLOAD_RESPONSE);
}

TEST(PacketWrite, RefusesRecordsOutOfRange) {
  Packet p;
  p.header = mesh::ROUTE_FLOOD;
  p.payload_len = 10;
  p.path_len = 0xC1;  // size code 3
  uint8_t out[300];
  // The fill proves that a refused write leaves the buffer untouched, including the header byte.
  // The range checks therefore have to come before the first store.
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(p.writeTo(out), 0);
  p.path_len = 0x61;  // 33 x 2 bytes
  EXPECT_EQ(p.writeTo(out), 0);
  // Cut down to a byte this length would be 0 and look like a valid empty path, so the check has
  // to see the full width of the field.
  p.path_len = 0x100;  // upper byte set
  EXPECT_EQ(p.writeTo(out), 0);
  p.path_len = 0;
  p.payload_len = 185;
  EXPECT_EQ(p.writeTo(out), 0);
  EXPECT_EQ(out[0], 0xEE);
}

TEST(PacketAccessors, HeaderRoutePathAndSnr) {
  struct { uint8_t route; bool flood, direct, codes; } routes[] = {
      {mesh::ROUTE_SCOPED_FLOOD, true, false, true},
      {mesh::ROUTE_FLOOD, true, false, false},
      {mesh::ROUTE_DIRECT, false, true, false},
      {mesh::ROUTE_SCOPED_DIRECT, false, true, true},
  };
  for (const auto& r : routes) {
    Packet p;
    // The type sits above the route bits, and the same type is read back for each route, which
    // shows that the two fields do not disturb each other.
    p.header = (uint8_t)((mesh::PAYLOAD_TRACE << mesh::PH_TYPE_SHIFT) | r.route);
    EXPECT_EQ(p.isRouteFlood(), r.flood) << int(r.route);
    EXPECT_EQ(p.isRouteDirect(), r.direct) << int(r.route);
    EXPECT_EQ(p.hasTransportCodes(), r.codes) << int(r.route);
    EXPECT_EQ(p.getPayloadType(), mesh::PAYLOAD_TRACE);
  }

  Packet p;
  // The stored value counts quarters, so -38 reads as -9.5.
  p._snr = -38;
  EXPECT_FLOAT_EQ(p.getSNR(), -9.5f);
  p.markDoNotRetransmit();
  EXPECT_TRUE(p.isMarkedDoNotRetransmit());

  // Size 3 is stored as 2 in the top bits, giving 0x80 + 5 = 0x85 and 3 x 5 = 15 path bytes.
  // Changing the count afterwards must keep the size.
  p.setPathHashSizeAndCount(3, 5);
  EXPECT_EQ(p.path_len, 0x85);
  EXPECT_EQ(p.getPathByteLen(), 15);
  p.setPathHashCount(7);
  EXPECT_EQ(p.getPathHashSize(), 3);
  EXPECT_EQ(p.getPathHashCount(), 7);
}

TEST(PacketAccessors, RawLength) {
  Packet p;
  p.header = mesh::ROUTE_SCOPED_FLOOD;
  p.setPathHashSizeAndCount(2, 3);
  p.payload_len = 10;
  // 1 header byte, 4 for the codes, 1 path-length byte, 6 path bytes and 10 payload bytes make 22.
  // Without the codes 18 remain.
  EXPECT_EQ(p.getRawLength(), 22);
  p.header = mesh::ROUTE_FLOOD;
  EXPECT_EQ(p.getRawLength(), 18);
}

TEST(PacketPath, ValidityAndCopy) {
  struct { uint8_t path_len; bool valid; size_t bytes; } cases[] = {
      {0x00, true, 0}, {0x3F, true, 63}, {0x60, true, 64}, {0x61, false, 0},
      {0x95, true, 63}, {0x96, false, 0}, {0xC0, false, 0}, {0xFF, false, 0},
  };
  uint8_t src[192];
  // The source values stop at 191, below the 0xEE filler, so a byte copied too far cannot be
  // mistaken for an untouched one.
  for (int i = 0; i < 192; i++) src[i] = (uint8_t)i;
  for (const auto& c : cases) {
    EXPECT_EQ(Packet::isValidPathLen(c.path_len), c.valid) << std::hex << int(c.path_len);
    uint8_t dest[192];
    memset(dest, 0xEE, sizeof(dest));
    EXPECT_EQ(Packet::writePath(dest, src, c.path_len), c.bytes) << std::hex << int(c.path_len);
    // For a refused length the count is 0, so this looks at the first byte and shows that nothing
    // was copied.
    EXPECT_EQ(dest[c.bytes], 0xEE) << "copied past the path";
    if (c.bytes) {
      EXPECT_EQ(memcmp(dest, src, c.bytes), 0);
    }
    // copyPath returns the length byte it was given, even for a refused one, whereas writePath
    // returns the number of bytes copied.
    EXPECT_EQ(Packet::copyPath(dest, src, c.path_len), c.path_len);
  }
}

TEST(PacketHash, KnownAnswersAndWhatEntersIt) {
  // SHA-256 prefixes from python's hashlib over type byte (+ trace path_len LE) + payload.
  Packet advert;
  advert.header = (uint8_t)((mesh::PAYLOAD_ADVERT << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_FLOOD);
  memcpy(advert.payload, "abc", 3);
  advert.payload_len = 3;
  uint8_t h[8];
  advert.calculatePacketHash(h);
  EXPECT_EQ(bytesOf(h, 8), unhex("c8961b21b2ee347d"));

  // Route, path, transport codes, version bits of the stored header and SNR do not count.
  Packet copy = advert;
  copy.header = (uint8_t)((mesh::PAYLOAD_ADVERT << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_SCOPED_DIRECT);
  copy.transport_codes[0] = 0x1234;
  copy.setPathHashSizeAndCount(1, 3);
  copy.path[0] = 9;
  copy._snr = 12;
  uint8_t h2[8];
  copy.calculatePacketHash(h2);
  EXPECT_EQ(bytesOf(h2, 8), bytesOf(h, 8));

  copy.header = (uint8_t)((mesh::PAYLOAD_TEXT << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_FLOOD);
  copy.calculatePacketHash(h2);
  EXPECT_NE(bytesOf(h2, 8), bytesOf(h, 8));

  Packet trace;
  trace.header = (uint8_t)((mesh::PAYLOAD_TRACE << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_DIRECT);
  memcpy(trace.payload, "abc", 3);
  trace.payload_len = 3;
  trace.path_len = 3;
  trace.calculatePacketHash(h);
  EXPECT_EQ(bytesOf(h, 8), unhex("f0c47c21c6be6ac6"));
  // For trace packets path_len is part of the hash, so the same payload with another path length
  // counts as a different packet.
  trace.path_len = 4;
  trace.calculatePacketHash(h2);
  EXPECT_NE(bytesOf(h2, 8), bytesOf(h, 8));
}
