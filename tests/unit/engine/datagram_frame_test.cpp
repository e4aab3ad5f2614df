// One whole encrypted datagram on the air, against bytes computed without any
// of our code (tests/unit/coredata/datagram_vectors.py, python3-cryptography):
// keys, shared secret, builder, sender and frame writer on one side; frame
// parser, routing and opening on the other. A mistake that builder and parser
// share cannot pass.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "Hex.h"

using namespace enginetest;
using test_support::bytesOf;
using test_support::unhex;

namespace {

const char* A_PRV = "f04df781f4534c520d50f9ecc65766f39de56ad203ff4fcc810937a95980685e"
                    "719ec772346041a491f9912b77af353cada8edca7e9466f9c2ebdc57959b0846";
const char* A_PUB = "1b38b9018fb9ffcc812dd2971d03c209e991cb2114457dc042edc6e8b770aec7";
const char* B_PRV = "6840628942446c77038ba90334e7c31fd94a550cecc2db048149a1de55f72744"
                    "271b8a82b73606134439fc71d1b1d98f939208811128b65e07b2a961aa357875";
const char* B_PUB = "60f5093442ef042cfcc6a5fbc264f1f2193360f91f9e5b9f95bb22239f2500e0";
const char* SECRET = "e8febb4129191938beacba1d0e2d2592f72de65c1a4454813a5ef8067545c041";
// Timestamp 1766000123, plain text (attempt 0), "set name relay-7".
const char* PLAIN = "fb05436900736574206e616d652072656c61792d37";
// Flood text message, no path yet: header, path-length byte, B's hash, A's
// hash, MAC, two cipher blocks.
const char* FRAME = "0900601bfbbd63d033308cebfab84066784e7dd4a24a9d6e3a935c62b3b86477200f2f2f1b51";

void loadIdentity(Rig& r, const char* prv_hex) {
  auto prv = unhex(prv_hex);
  r.node.self_id.readFrom(prv.data(), prv.size());
}

} // namespace

TEST(DatagramFrame, SentAsTheIndependentComputationSaysAndOpenedByTheReceiver) {
  Rig a(7), b(99);
  loadIdentity(a, A_PRV);
  loadIdentity(b, B_PRV);
  ASSERT_EQ(bytesOf(a.node.self_id.pub_key, 32), unhex(A_PUB));
  ASSERT_EQ(bytesOf(b.node.self_id.pub_key, 32), unhex(B_PUB));

  uint8_t secret_ab[32], secret_ba[32];
  a.node.self_id.calcSharedSecret(secret_ab, b.node.self_id);
  b.node.self_id.calcSharedSecret(secret_ba, a.node.self_id);
  EXPECT_EQ(bytesOf(secret_ab, 32), unhex(SECRET));
  EXPECT_EQ(bytesOf(secret_ba, 32), unhex(SECRET));

  const auto plain = unhex(PLAIN);
  const auto frame = unhex(FRAME);
  mesh::Packet* p = a.node.createDatagram(PAYLOAD_TEXT, b.node.self_id, secret_ab, plain.data(), plain.size());
  ASSERT_NE(p, nullptr);
  a.node.sendFlood(p, 0, 1);
  a.clock.advance(1);
  a.node.loop();
  ASSERT_EQ(a.radio.sent.size(), 1u);
  EXPECT_EQ(a.radio.sent[0], frame);

  b.node.peer_hash = a.node.self_id.pub_key[0];
  b.node.peer_secrets = {unhex(SECRET)};
  b.radio.inject(frame);
  b.node.loop();
  ASSERT_EQ(b.node.peer_data.size(), 1u);
  EXPECT_EQ(b.node.peer_data[0].type, PAYLOAD_TEXT);
  EXPECT_EQ(b.node.peer_data[0].idx, 0);
  auto expect = plain;
  expect.resize(32, 0); // the zero fill of the last block comes back too
  EXPECT_EQ(b.node.peer_data[0].data, expect);
}
