// Plaintexts the admin client builds and how it decodes the replies.
#include <AdminProtocol.h>
#include <JsonLine.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace admin;

namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A reply as decrypted: the bytes, then the zero fill up to a whole cipher block.
std::vector<uint8_t> padded(std::vector<uint8_t> v) {
  while (v.size() % 16) v.push_back(0);
  return v;
}

std::vector<uint8_t> withTs(uint32_t ts, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> v(4);
  writeLE32(v.data(), ts);
  v.insert(v.end(), body.begin(), body.end());
  return v;
}

} // namespace

TEST(AdminProtocol, LoginCarriesTheTimestampAndAnEndedPassword) {
  uint8_t out[MAX_DATAGRAM_PLAIN];
  ASSERT_EQ(4u + 7 + 1, buildLogin(out, 0x01020304, "hunter2"));
  EXPECT_EQ(0x04, out[0]);
  EXPECT_EQ(0x01, out[3]);
  EXPECT_EQ(0, memcmp(&out[4], "hunter2", 8));
  EXPECT_EQ(5u, buildLogin(out, 1, "")); // key only: byte 4 is 0
  EXPECT_EQ(0, out[4]);
  EXPECT_EQ(0u, buildLogin(out, 1, "0123456789abcdef")); // 16 bytes never match the node's 15
}

TEST(AdminProtocol, TextAndItsAcknowledgementCode) {
  uint8_t out[MAX_DATAGRAM_PLAIN];
  size_t n = buildText(out, 0x01020304, 2, "ver");
  ASSERT_EQ(8u, n);
  EXPECT_EQ(2, out[4]); // plain text, attempt 2
  EXPECT_EQ(0u, buildText(out, 1, 4, "ver"));
  EXPECT_EQ(0u, buildText(out, 1, 0, ""));
  std::string longest(MAX_COMMAND_LEN, 'x');
  EXPECT_EQ(MAX_DATAGRAM_PLAIN, buildText(out, 1, 0, longest.c_str()));
  EXPECT_EQ(0u, buildText(out, 1, 0, (longest + "x").c_str()));

  // SHA-256 of 04 03 02 01 00 "ver" and 32 bytes 0x11, by the openssl command line:
  // 0dccac29...; the code is its first 4 bytes, read little-endian.
  n = buildText(out, 0x01020304, 0, "ver");
  uint8_t key[32];
  memset(key, 0x11, sizeof(key));
  EXPECT_EQ(0x29accc0du, textAckCode(out, n, key));
}

TEST(AdminProtocol, AnonymousQueryAndReversedPaths) {
  const uint8_t path[] = {0xA1, 0xA2, 0xB1, 0xB2, 0xC1, 0xC2};
  uint8_t rev[6];
  reversePath(rev, path, 0x43); // three 2-byte hashes: each hash kept whole
  const uint8_t want[] = {0xC1, 0xC2, 0xB1, 0xB2, 0xA1, 0xA2};
  EXPECT_EQ(0, memcmp(rev, want, 6));

  uint8_t out[MAX_DATAGRAM_PLAIN];
  ASSERT_EQ(12u, buildAnonQuery(out, 7, ANON_OWNER, 0x43, path));
  EXPECT_EQ(ANON_OWNER, out[4]);
  EXPECT_EQ(0x43, out[5]);
  EXPECT_EQ(0, memcmp(&out[6], path, 6));
}

TEST(AdminProtocol, LoginReplyDecodes) {
  std::vector<uint8_t> r = padded({0x10, 0x20, 0x30, 0x40, 0, 0, 1, 3, 9, 9, 9, 9, 2});
  ASSERT_TRUE(isLoginReply(r.data(), r.size()));
  JsonLine j;
  bool is_admin = false;
  ASSERT_TRUE(decodeLogin(r.data(), r.size(), j, &is_admin));
  EXPECT_TRUE(is_admin);
  EXPECT_TRUE(contains(j.done(), "\"clock\":1076895760,\"admin\":true,\"permissions\":3,\"role\":\"admin\"")) << j.done();
  EXPECT_TRUE(contains(j.done(), "\"raw\":\"10203040000001030909090902\"")) << j.done();
  r[12] = 0;
  EXPECT_FALSE(isLoginReply(r.data(), r.size()));
}

TEST(AdminProtocol, StatusRecordFieldsByName) {
  std::vector<uint8_t> body(56, 0);
  body[0] = 0x68, body[1] = 0x10;  // batt 4200
  body[4] = 0x88, body[5] = 0xFF;  // noise floor -120
  body[8] = 5;                     // packets received
  body[42] = 0xF6, body[43] = 0xFF; // last snr -10
  body[52] = 0x01, body[55] = 0x80; // receive errors 0x80000001
  std::vector<uint8_t> r = padded(withTs(77, body));
  JsonLine j;
  ASSERT_TRUE(decodeStatus(r.data(), r.size(), j));
  std::string s = j.done();
  EXPECT_TRUE(contains(s, "\"timestamp\":77,\"batt_milli_volts\":4200")) << s;
  EXPECT_TRUE(contains(s, "\"noise_floor\":-120")) << s;
  EXPECT_TRUE(contains(s, "\"n_packets_recv\":5")) << s;
  EXPECT_TRUE(contains(s, "\"last_snr\":-10")) << s;
  EXPECT_TRUE(contains(s, "\"n_recv_errors\":2147483649")) << s;
  EXPECT_EQ(120u, s.size() - s.find("\"raw\":\"") - 9); // 60 bytes in hex
  EXPECT_FALSE(decodeStatus(r.data(), 59, j));
}

TEST(AdminProtocol, TelemetryRecordsStopAtTheZeroFill) {
  // The host's 4200 mV as the node sends it: 419 hundredths of a volt.
  std::vector<uint8_t> r = padded(withTs(5, {0x01, 0x74, 0x01, 0xA3}));
  JsonLine j;
  ASSERT_TRUE(decodeTelemetry(r.data(), r.size(), j));
  EXPECT_TRUE(contains(j.done(), "\"records\":[{\"channel\":1,\"type\":116,\"name\":\"voltage\",\"value\":4.19}]"))
      << j.done();
  EXPECT_TRUE(contains(j.done(), "\"raw\":\"0500000001740" "1a3\"")) << j.done();

  // A temperature whose value ends in a zero byte is not mistaken for fill.
  r = padded(withTs(5, {0x01, 0x74, 0x01, 0xA3, 0x01, 0x67, 0x01, 0x00}));
  JsonLine t;
  ASSERT_TRUE(decodeTelemetry(r.data(), r.size(), t));
  EXPECT_TRUE(contains(t.done(), "\"name\":\"temperature\",\"value\":25.6")) << t.done();
}

TEST(AdminProtocol, NeighboursAndAccessListEntries) {
  std::vector<uint8_t> body = {2, 0, 2, 0};
  for (int k = 0; k < 2; k++) {
    for (int i = 0; i < 6; i++) body.push_back((uint8_t)(0xA0 + k));
    body.insert(body.end(), {(uint8_t)(30 * (k + 1)), 0, 0, 0});
    body.push_back(k ? 0xF8 : 0x28); // -2.0 dB, 10.0 dB
  }
  std::vector<uint8_t> r = padded(withTs(9, body));
  JsonLine j;
  ASSERT_TRUE(decodeNeighbours(r.data(), r.size(), 6, j));
  EXPECT_TRUE(contains(j.done(), "\"neighbours_count\":2,\"results_count\":2")) << j.done();
  EXPECT_TRUE(contains(j.done(), "{\"key_prefix\":\"a0a0a0a0a0a0\",\"secs_ago\":30,\"snr\":10}")) << j.done();
  EXPECT_TRUE(contains(j.done(), "{\"key_prefix\":\"a1a1a1a1a1a1\",\"secs_ago\":60,\"snr\":-2}")) << j.done();
  body[2] = 9; // more entries announced than the reply holds
  r = padded(withTs(9, body));
  EXPECT_FALSE(decodeNeighbours(r.data(), r.size(), 6, j));

  std::vector<uint8_t> acl = padded(withTs(9, {1, 2, 3, 4, 5, 6, 3, 7, 7, 7, 7, 7, 7, 1}));
  JsonLine a;
  ASSERT_TRUE(decodeAcl(acl.data(), acl.size(), a));
  EXPECT_TRUE(contains(a.done(), "\"entries\":[{\"key_prefix\":\"010203040506\",\"permissions\":3},"
                                 "{\"key_prefix\":\"070707070707\",\"permissions\":1}]"))
      << a.done();
}

TEST(AdminProtocol, OwnerTextsKeepLineBreaksOfTheOwnerInfo) {
  std::string text = "v1.17.1\nRepeater\nline one\nline two";
  std::vector<uint8_t> r = padded(withTs(1, std::vector<uint8_t>(text.begin(), text.end())));
  JsonLine j;
  ASSERT_TRUE(decodeOwner(r.data(), r.size(), j));
  EXPECT_TRUE(contains(j.done(), "\"version\":\"v1.17.1\",\"name\":\"Repeater\",\"owner\":\"line one\\nline two\""))
      << j.done();

  std::vector<uint8_t> q = withTs(1, {0, 0, 0, 0});
  std::string regions = "*,eu,de-n";
  q.insert(q.end(), regions.begin(), regions.end());
  q = padded(q);
  JsonLine g;
  ASSERT_TRUE(decodeAnon(ANON_REGIONS, q.data(), q.size(), g));
  EXPECT_TRUE(contains(g.done(), "\"regions\":[\"*\",\"eu\",\"de-n\"]")) << g.done();
}

TEST(AdminProtocol, JsonEscapesWhatCouldBreakTheLine) {
  // Quote, backslash, line end, a control byte, a whole "é", a stray continuation byte.
  const uint8_t text[] = {'a', '"', '\\', '\n', 0x01, 0xC3, 0xA9, 0xA9};
  JsonLine j;
  j.text("t", text, sizeof(text)).real("nan", std::nan("")).flag("f", false);
  EXPECT_EQ("{\"t\":\"a\\\"\\\\\\n\\u0001\xC3\xA9\\ufffd\",\"nan\":null,\"f\":false}", j.done());
}
