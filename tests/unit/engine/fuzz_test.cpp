// Random and mutated frames through parsing, the receive branches and the
// scheduler. Run under the address and undefined-behaviour sanitizers this
// shows that no input reads or writes outside a payload; everywhere it shows
// that no packet leaks and nothing invalid is sent.
#include <gtest/gtest.h>

#include "EngineFixture.h"

using namespace enginetest;
using mesh::Packet;

namespace {

// Valid frames of every kind, addressed to the node or passing through.
std::vector<std::vector<uint8_t>> corpus(Rig& node, Rig& peer, const uint8_t* secret, const mesh::GroupChannel& ch) {
  std::vector<std::vector<uint8_t>> out;
  // The frame is written out and its packet freed at once, so the corpus can grow beyond the pool.
  // A failed ASSERT leaves only this lambda, and corpus() carries on without that frame.
  auto take = [&](Packet* p, uint8_t route, std::vector<uint8_t> path, uint8_t path_len) {
    ASSERT_NE(p, nullptr);
    p->header = (uint8_t)((p->header & ~0x03) | route);
    p->path_len = path_len;
    if (!path.empty()) memcpy(p->path, path.data(), path.size());
    // The codes depend on the route bits, so they can be filled in only after the header has been
    // rewritten.
    if (p->hasTransportCodes()) p->transport_codes[0] = 0x1234, p->transport_codes[1] = 0;
    uint8_t raw[255];
    int n = p->writeTo(raw);
    out.emplace_back(raw, raw + n);
    peer.pool.free(p);
  };
  mesh::Mesh& m = peer.node;
  const mesh::Identity& dest = node.node.self_id;
  uint8_t s0 = dest.pub_key[0];
  const uint8_t data[] = "some request bytes, long enough for two blocks";
  const uint8_t path[] = {0x10, 0x20, 0x30, 0x40};
  for (uint8_t route : {ROUTE_FLOOD, ROUTE_SCOPED_FLOOD, ROUTE_DIRECT}) {
    take(m.createDatagram(PAYLOAD_TEXT, dest, secret, data, 20), route, {}, 0);
    take(m.createDatagram(PAYLOAD_REQUEST, dest, secret, data, 40), route, {s0, 1}, 2);
    take(m.createPathReturn(dest, secret, path, 0x42, PAYLOAD_RESPONSE, data, 10), route, {}, 0);
    take(m.createPathReturn(dest, secret, path, 0x02, 0, nullptr, 0), route, {1, 2}, 2);
    take(m.createAnonDatagram(PAYLOAD_ANON_REQUEST, peer.node.self_id, dest, secret, data, 30), route, {}, 0);
    take(m.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, data, 30), route, {7}, 1);
    take(m.createAdvert(peer.node.self_id, data, 32), route, {}, 0);
    take(m.createAck(0xCAFEBABE), route, {s0, 9}, 2);
    take(m.createMultiAck(data, 4, 2), route, {s0, 9}, 2);
    take(m.createControlData(data, 12), route, {}, 0);
    take(m.createRawData(data, 12), route, {}, 0);
  }
  Packet* t = m.createTrace(1, 2, 1);
  // The trace flag of 1 means two-byte hashes. The first route entry is a stranger's and the
  // second is the node's own; with one SNR already in the path, the node is next in line. The
  // length is 9 + 2 x 2 = 13.
  memcpy(&t->payload[9], "\x01\x02", 2);
  t->payload[11] = s0;
  t->payload[12] = dest.pub_key[1];
  t->payload_len = 13;
  take(t, ROUTE_DIRECT, {0xF0}, 1);
  return out;
}

} // namespace

TEST(EngineFuzz, RandomAndMutatedFramesNeverBreakTheNode) {
  Rig node(7), peer(99);
  uint8_t secret[32];
  peer.node.self_id.calcSharedSecret(secret, node.node.self_id);
  mesh::GroupChannel ch{{0x42}, {}};
  memset(ch.secret, 0x5A, 32);

  TestMesh& m = node.node;
  m.peer_hash = peer.node.self_id.pub_key[0];
  // Only the second candidate opens the peer's datagrams, so the node has to get past a failed
  // attempt first.
  m.peer_secrets = {std::vector<uint8_t>(32, 0), std::vector<uint8_t>(secret, secret + 32)};
  m.channels = {ch};
  m.extra_acks = 2;
  m.path_reply = true;
  m.rx_delay = -1;
  node.radio.auto_complete = true;

  std::vector<std::vector<uint8_t>> seeds = corpus(node, peer, secret, ch);
  // An empty corpus would make the modulo in the loop below divide by zero.
  ASSERT_FALSE(seeds.empty());

  // The fixed seed repeats the same run, so a failing round can be looked at again.
  SeededRNG rnd(20261220);
  const int ROUNDS = 20000;
  for (int i = 0; i < ROUNDS; i++) {
    std::vector<uint8_t> f;
    switch (rnd.next() % 4) {
    case 0: { // noise
      f.resize(1 + rnd.next() % 255);
      for (auto& b : f) b = (uint8_t)rnd.next();
      break;
    }
    default: { // a valid frame, bent
      f = seeds[rnd.next() % seeds.size()];
      int flips = 1 + (int)(rnd.next() % 4);
      // Two flips can hit the same bit and cancel out, so now and then a valid frame goes through
      // unchanged.
      for (int k = 0; k < flips; k++) f[rnd.next() % f.size()] ^= (uint8_t)(1u << (rnd.next() % 8));
      // A quarter of the bent frames also get a new length from 1 to 255, either cut short or
      // filled up with one repeated byte.
      if (rnd.next() % 4 == 0) f.resize(1 + rnd.next() % 255, (uint8_t)rnd.next());
      break;
    }
    }
    if (rnd.next() % 4) f[0] &= 0x3F; // mostly version 0, so it gets past the header
    node.radio.score = (float)(rnd.next() % 1000) / 1000.0f;
    // The SNR runs from -20 to 19.75 dB in quarter steps, the unit that packets store.
    node.radio.inject(f, (float)((int)(rnd.next() % 160) - 80) / 4.0f);
    node.clock.advance(rnd.next() % 300);
    node.node.loop();
  }

  // Let every held and queued packet run out.
  for (int i = 0; i < 5000 && node.pool.getFreeCount() < 32; i++) {
    node.clock.advance(1000);
    node.node.loop();
  }
  EXPECT_EQ(node.pool.getFreeCount(), 32);
  EXPECT_FALSE(node.radio.sent.empty());
  for (const auto& s : node.radio.sent) {
    Packet p;
    // Each frame the node sent must be accepted by its own parser, so bent input may not be
    // relayed in an invalid form.
    ASSERT_TRUE(p.readFrom(s.data(), (uint8_t)s.size()));
    EXPECT_FALSE(p.isMarkedDoNotRetransmit());
  }
}
