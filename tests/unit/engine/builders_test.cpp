// Packet builders and senders: layouts, limits, header bytes, priorities.
#include <gtest/gtest.h>

#include <Utils.h>

#include "EngineFixture.h"

using namespace enginetest;
using mesh::Packet;

namespace {
std::vector<uint8_t> payloadOf(const Packet* p) { return std::vector<uint8_t>(p->payload, p->payload + p->payload_len); }
// Route bits, transport codes and the path byte can be checked only through the written frame,
// since they come before the payload.
std::vector<uint8_t> frameOf(const Packet* p) {
  uint8_t raw[255];
  int n = p->writeTo(raw);
  return std::vector<uint8_t>(raw, raw + n);
}
} // namespace

// The table initialiser builds every packet before the loop runs, so the accepted ones are all out
// of the pool at once and can be checked against the free count at the end.
TEST(Builders, LengthsHeadersAndLimits) {
  Rig r;
  TestMesh& m = r.node;
  uint8_t secret[32], data[200];
  memset(secret, 0x21, sizeof(secret));
  memset(data, 0x5C, sizeof(data));
  mesh::Identity dest(r.node.self_id.pub_key);
  mesh::GroupChannel ch{{0x42}, {}};
  const uint8_t path2x2[] = {1, 2, 3, 4};
  // Path byte 0x7F stands for 63 entries of two bytes, 126 in all, so the array is as long as the
  // refused path claims to be.
  const uint8_t bad_path[126] = {};

  // Encrypted data is padded to 16-byte blocks. A 167-byte datagram pads to 176 and gains two hash
  // bytes and a two-byte MAC, giving 180; 168 would pad to the same 176, so that limit is not
  // simply a matter of fit. Group data of 177 pads to 192 and would pass the 184-byte payload
  // limit. An anonymous datagram adds one hash, a 32-byte key and the MAC: 35 + 144 = 179.
  struct Case {
    const char* what;
    Packet* p;
    int payload_len; // -1: refused
    // Builders leave the two low route bits at 0 with the type above them, so text, type 2, gives
    // 0x08. The senders fill in the route later.
    uint8_t header;
  } cases[] = {
      {"advert 32", m.createAdvert(r.node.self_id, data, 32), 132, 0x10},
      {"advert 33", m.createAdvert(r.node.self_id, data, 33), -1, 0},
      {"datagram 167", m.createDatagram(PAYLOAD_TEXT, dest, secret, data, 167), 180, 0x08},
      {"datagram 168", m.createDatagram(PAYLOAD_TEXT, dest, secret, data, 168), -1, 0},
      {"request", m.createDatagram(PAYLOAD_REQUEST, dest, secret, data, 1), 20, 0x00},
      {"response", m.createDatagram(PAYLOAD_RESPONSE, dest, secret, data, 16), 20, 0x04},
      {"datagram as ack", m.createDatagram(PAYLOAD_ACK, dest, secret, data, 4), -1, 0},
      {"path return 0x42", m.createPathReturn(dest, secret, path2x2, 0x42, 0, nullptr, 0), 20, 0x20},
      {"path return at limit", m.createPathReturn(dest, secret, path2x2, 0x42, PAYLOAD_RESPONSE, data, 157), 180, 0x20},
      {"path return over limit", m.createPathReturn(dest, secret, path2x2, 0x42, PAYLOAD_RESPONSE, data, 158), -1, 0},
      {"path return, bad path byte", m.createPathReturn(dest, secret, bad_path, 0x7F, 0, nullptr, 0), -1, 0},
      {"ack", m.createAck(0x11223344), 4, 0x0C},
      {"ack 184", m.createAck(data, 184), 184, 0x0C},
      {"ack 185", m.createAck(data, 185), -1, 0},
      {"multi-ack", m.createMultiAck(data, 4, 2), 5, 0x28},
      {"multi-ack 184", m.createMultiAck(data, 184, 1), -1, 0},
      {"control", m.createControlData(data, 184), 184, 0x2C},
      {"control 185", m.createControlData(data, 185), -1, 0},
      {"raw", m.createRawData(data, 3), 3, 0x3C},
      {"trace", m.createTrace(1, 2, 0), 9, 0x24},
      {"group text", m.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, data, 176), 179, 0x14},
      {"group data 177", m.createGroupDatagram(PAYLOAD_GROUP_DATA, ch, data, 177), -1, 0},
      {"group data", m.createGroupDatagram(PAYLOAD_GROUP_DATA, ch, data, 1), 19, 0x18},
      {"anon", m.createAnonDatagram(PAYLOAD_ANON_REQUEST, r.node.self_id, dest, secret, data, 144), 179, 0x1C},
      {"anon 145", m.createAnonDatagram(PAYLOAD_ANON_REQUEST, r.node.self_id, dest, secret, data, 145), -1, 0},
  };
  int taken = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.payload_len < 0) {
      EXPECT_EQ(c.p, nullptr);
      continue;
    }
    ASSERT_NE(c.p, nullptr);
    taken++;
    EXPECT_EQ(c.p->payload_len, c.payload_len);
    EXPECT_EQ(c.p->header, c.header);
    EXPECT_EQ(c.p->path_len, 0);
  }
  // Refusals take nothing from the pool.
  EXPECT_EQ(r.pool.getFreeCount(), 32 - taken);
  // Refusing a bad size or type is not an engine error, so no flag may be set.
  EXPECT_EQ(r.node.getErrFlags(), 0);
}

TEST(Builders, PayloadBytes) {
  Rig r;
  Packet* ack = r.node.createAck(0x11223344);
  EXPECT_EQ(payloadOf(ack), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  const uint8_t code[] = {0xDE, 0xAD, 0xBE, 0xEF};
  Packet* multi = r.node.createMultiAck(code, 4, 2);
  // The first byte carries the remaining count, 2, in its high nibble and the ack type, 3, in its
  // low nibble.
  EXPECT_EQ(payloadOf(multi), (std::vector<uint8_t>{0x23, 0xDE, 0xAD, 0xBE, 0xEF}));
  Packet* trace = r.node.createTrace(0x04030201, 0x08070605, 2);
  EXPECT_EQ(payloadOf(trace), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 2}));

  // Advert: key, the wall-clock time, a signature over key, time and app data.
  const uint8_t app[] = {0x82, 'R', 'p'};
  r.rtc.t = 0x65A0B0C0;
  Packet* adv = r.node.createAdvert(r.node.self_id, app, 3);
  EXPECT_EQ(memcmp(adv->payload, r.node.self_id.pub_key, 32), 0);
  EXPECT_EQ(memcmp(&adv->payload[32], "\xC0\xB0\xA0\x65", 4), 0);
  EXPECT_EQ(memcmp(&adv->payload[100], app, 3), 0);
  // The signature occupies bytes 36 to 99 and does not cover itself, so the signed message is
  // joined from both sides of it: 32 key, 4 time and 3 app bytes make 39.
  uint8_t msg[39];
  memcpy(msg, adv->payload, 36);
  memcpy(&msg[36], app, 3);
  EXPECT_TRUE(r.node.self_id.verify(&adv->payload[36], msg, 39));

  // Path return: plaintext of path byte, path, 0xFF and 4 random bytes;
  // built twice from the same inputs it differs.
  uint8_t secret[32];
  memset(secret, 3, 32);
  const uint8_t path[] = {1, 2, 3, 4};
  mesh::Identity dest(r.node.self_id.pub_key);
  Packet* a = r.node.createPathReturn(dest, secret, path, 0x42, 0, nullptr, 0);
  Packet* b = r.node.createPathReturn(dest, secret, path, 0x42, 0, nullptr, 0);
  uint8_t plain[32];
  // The MAC starts after the two hash bytes, so 18 of the 20 payload bytes go in: two of MAC and
  // one block, which the 10 plaintext bytes were padded to fill.
  ASSERT_EQ(mesh::Utils::MACThenDecrypt(secret, plain, &a->payload[2], a->payload_len - 2), 16);
  EXPECT_EQ(memcmp(plain, "\x42\x01\x02\x03\x04\xFF", 6), 0);
  EXPECT_EQ(a->payload[1], r.node.self_id.pub_key[0]);
  EXPECT_NE(payloadOf(a), payloadOf(b));
}

TEST(Builders, SendersSetRouteAndPriority) {
  Rig r;
  uint8_t app[4] = {2, 0, 0, 0};
  const uint8_t path3[] = {7, 8, 9};
  uint16_t codes[2] = {0x1234, 0};
  uint8_t secret[32] = {};
  mesh::Identity dest(r.node.self_id.pub_key);

  // No loop pass runs in this test, so sent packets stay queued and the back entry belongs to the
  // latest send.
  auto last = [&]() { return r.pool.queued.back(); };

  r.node.sendFlood(r.node.createAdvert(r.node.self_id, app, 4), 0, 2);
  EXPECT_EQ(frameOf(last().pkt)[0], 0x11);
  // The path byte holds the hash size less one in its top two bits and the hop count below, so
  // size 2 with no hops is 0x40.
  EXPECT_EQ(frameOf(last().pkt)[1], 0x40);
  EXPECT_EQ(last().priority, 3);
  // Sending has already entered the packet in the seen table, so an echo of it counts as a
  // duplicate.
  EXPECT_TRUE(r.tables.wasSeen(last().pkt));

  r.node.sendFlood(r.node.createAdvert(r.node.self_id, app, 4), codes, 0, 2);
  std::vector<uint8_t> f = frameOf(last().pkt); // codes little-endian before the path byte
  EXPECT_EQ((std::vector<uint8_t>(f.begin(), f.begin() + 6)), (std::vector<uint8_t>{0x10, 0x34, 0x12, 0, 0, 0x40}));
  EXPECT_EQ(last().priority, 3);

  r.node.sendFlood(r.node.createPathReturn(dest, secret, path3, 3, 0, nullptr, 0), 0, 1);
  EXPECT_EQ(last().priority, 2);
  r.node.sendFlood(r.node.createAck(1), 0, 3);
  EXPECT_EQ(last().priority, 1);
  EXPECT_EQ(last().pkt->path_len, 0x80);

  r.node.sendDirect(r.node.createPathReturn(dest, secret, path3, 3, 0, nullptr, 0), path3, 3, 0);
  EXPECT_EQ(last().priority, 1);
  EXPECT_EQ(last().pkt->getRouteType(), ROUTE_DIRECT);
  EXPECT_EQ(last().pkt->path_len, 3);
  EXPECT_EQ(memcmp(last().pkt->path, path3, 3), 0);
  r.node.sendDirect(r.node.createAck(2), path3, 3, 0);
  EXPECT_EQ(last().priority, 0);

  // A trace carries its route in the payload and starts with no SNRs.
  r.node.sendDirect(r.node.createTrace(1, 2, 0), path3, 3, 0);
  EXPECT_EQ(last().priority, 5);
  EXPECT_EQ(last().pkt->path_len, 0);
  // Nine head bytes and three route bytes make 12, which puts the last route byte at index 11.
  EXPECT_EQ(last().pkt->payload_len, 12);
  EXPECT_EQ(last().pkt->payload[11], 9);

  const uint8_t ctl[] = {0x80, 1};
  r.node.sendZeroHop(r.node.createControlData(ctl, 2), 0);
  f = frameOf(last().pkt);
  // Zero hop is a direct route with an empty path: type bits 0x2C plus route 2. With transport
  // codes the route is 3, hence 0x2F below.
  EXPECT_EQ((std::vector<uint8_t>(f.begin(), f.begin() + 2)), (std::vector<uint8_t>{0x2E, 0x00}));
  EXPECT_EQ(last().priority, 0);
  r.node.sendZeroHop(r.node.createControlData(ctl, 2), codes, 0);
  EXPECT_EQ(frameOf(last().pkt)[0], 0x2F);

  // Each packet must be either free or still queued; a lower sum would mean that a sender lost
  // one.
  EXPECT_EQ(r.pool.getFreeCount() + r.pool.getOutboundTotal(), 32);
}

TEST(Builders, RefusedFloodsGoBackToThePool) {
  Rig r;
  // Path hashes can be 1 to 3 bytes long. The sender owns the packet even when it refuses the
  // size, so it has to free it.
  for (uint8_t size : {0, 4}) {
    r.node.sendFlood(r.node.createAck(5), 0, size);
    EXPECT_EQ(r.pool.getFreeCount(), 32) << (int)size;
  }
  uint16_t codes[2] = {1, 0};
  r.node.sendFlood(r.node.createAck(5), codes, 0, 0);
  r.node.sendFlood(r.node.createTrace(1, 2, 0), 0, 1);
  EXPECT_EQ(r.pool.getFreeCount(), 32);
  EXPECT_EQ(r.pool.getOutboundTotal(), 0);

  // An empty pool: builders answer null and flag it.
  std::vector<Packet*> all;
  while (Packet* p = r.pool.allocNew()) all.push_back(p);
  EXPECT_EQ(r.node.createAck(1), nullptr);
  EXPECT_EQ(r.node.getErrFlags(), mesh::ERRF_POOL_EMPTY);
  for (Packet* p : all) r.pool.free(p);
}
