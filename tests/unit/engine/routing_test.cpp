// The receive branches of the routing layer: what is decoded, relayed or
// dropped. Packets come from a second node's builders where possible.
#include <gtest/gtest.h>

#include <Utils.h>

#include "EngineFixture.h"

using namespace enginetest;
using mesh::DispatcherAction;
using mesh::Packet;

namespace {

// The packet is kept by value because feed() has usually freed the original by the time the test
// looks at it.
struct Result {
  DispatcherAction a;
  Packet after;
};

// Hands a copy of p to the node as the dispatcher would, returns its answer
// and the packet as the node left it.
Result feed(Rig& r, const Packet& p) {
  Packet* q = r.received(p);
  DispatcherAction a = r.node.onRecvPacket(q);
  Result res{a, *q};
  // KEEP means that the node holds on to the packet, so freeing it here would release it twice. A
  // resend answer is only reported, not carried out: whatever the tests find in the queue was put
  // there by the routing layer itself.
  if (a != mesh::ACTION_KEEP) r.pool.free(q);
  return res;
}

// Takes a freshly built packet out of its node's pool with a route.
Packet routed(Rig& from, Packet* p, uint8_t route, uint8_t path_len = 0, const std::vector<uint8_t>& path = {}) {
  // The copy is taken before the packet goes back to its builder's pool, where it may be reused.
  Packet c = *p;
  from.pool.free(p);
  // Only the two route bits are replaced; type and version stay as the builder set them.
  c.header = (uint8_t)((c.header & ~0x03) | route);
  c.path_len = path_len;
  if (!path.empty()) memcpy(c.path, path.data(), path.size());
  return c;
}

// A node and a peer that knows it, with their shared secret.
struct Pair {
  // Different seeds give the two nodes different identities.
  Rig node{7};
  Rig peer{99};
  uint8_t secret[32];
  uint8_t self0;
  Pair() {
    // Both ends derive the same secret, so the one worked out by the peer can be given to the node
    // as its candidate for opening datagrams.
    peer.node.self_id.calcSharedSecret(secret, node.node.self_id);
    self0 = node.node.self_id.pub_key[0];
    node.node.peer_hash = peer.node.self_id.pub_key[0];
    node.node.peer_secrets = {std::vector<uint8_t>(secret, secret + 32)};
    // Without a random delay a relay answer has one exact value that tests can compare.
    node.node.retransmit_delay = 0;
  }
};

} // namespace

TEST(Routing, DirectDatagramIsRelayedWhileThisNodeIsNextHopElseDecoded) {
  {
    Pair s;
    // If the node's own hash were also 0x77, it would still look like the next hop after removing
    // itself from the path.
    ASSERT_NE(s.self0, 0x77);
    Packet* p = s.peer.node.createDatagram(PAYLOAD_TEXT, s.node.node.self_id, s.secret, (const uint8_t*)"hello", 5);
    Result r = feed(s.node, routed(s.peer, p, ROUTE_DIRECT, 2, {s.self0, 0x77}));
    EXPECT_EQ(r.a, mesh::resendAction(0, 0));
    // A direct relay takes its own hash off the front of the path, so the next hop is again the
    // first entry.
    EXPECT_EQ(r.after.path_len, 1);
    EXPECT_EQ(r.after.path[0], 0x77);
    EXPECT_TRUE(s.node.node.peer_data.empty());
    // Heard again (a retry, or an echo): relayed once only.
    r = feed(s.node, routed(s.peer, s.peer.node.createDatagram(PAYLOAD_TEXT, s.node.node.self_id, s.secret,
                                                               (const uint8_t*)"hello", 5),
                            ROUTE_DIRECT, 2, {s.self0, 0x77}));
    // The same inputs build the same encrypted bytes, which is why this second packet is
    // recognised as a duplicate.
    EXPECT_EQ(r.a, mesh::ACTION_DROP);
    EXPECT_EQ(s.node.tables.getNumDirectDups(), 1u);
  }
  {
    Pair s;
    Packet* p = s.peer.node.createDatagram(PAYLOAD_TEXT, s.node.node.self_id, s.secret, (const uint8_t*)"hello", 5);
    // An empty path on a direct packet means that it has arrived, so it is decoded here instead of
    // passed on.
    Result r = feed(s.node, routed(s.peer, p, ROUTE_DIRECT));
    EXPECT_EQ(r.a, mesh::ACTION_DROP);
    ASSERT_EQ(s.node.node.peer_data.size(), 1u);
    EXPECT_EQ(s.node.node.peer_data[0].type, PAYLOAD_TEXT);
    ASSERT_EQ(s.node.node.peer_data[0].data.size(), 16u); // with the zero fill
    EXPECT_EQ(memcmp(s.node.node.peer_data[0].data.data(), "hello\0\0", 7), 0);
  }
  {
    // Next hop, but relaying is switched off: neither relayed nor read.
    Pair s;
    s.node.node.allow_forward = false;
    Packet* p = s.peer.node.createDatagram(PAYLOAD_TEXT, s.node.node.self_id, s.secret, (const uint8_t*)"x", 1);
    EXPECT_EQ(feed(s.node, routed(s.peer, p, ROUTE_DIRECT, 2, {s.self0, 0x77})).a, mesh::ACTION_DROP);
    EXPECT_TRUE(s.node.node.peer_data.empty());
  }
  {
    // Next hop is someone else: not ours to relay.
    Pair s;
    Packet* p = s.peer.node.createDatagram(PAYLOAD_TEXT, s.node.node.self_id, s.secret, (const uint8_t*)"x", 1);
    // Changing one bit of the node's hash gives a next hop that is certain to be another one.
    Result r = feed(s.node, routed(s.peer, p, ROUTE_DIRECT, 1, {(uint8_t)(s.self0 ^ 1)}));
    EXPECT_EQ(r.a, mesh::ACTION_DROP);
    EXPECT_TRUE(s.node.node.peer_data.empty());
  }
}

TEST(Routing, FloodRequestIsDeliveredOnceToTheMatchingPeerAndNotRelayed) {
  Pair s;
  std::vector<uint8_t> wrong1(32, 1), wrong2(32, 2), right(s.secret, s.secret + 32);
  // A fourth candidate that would open it too is never tried.
  s.node.node.peer_secrets = {wrong1, wrong2, right, right};
  Packet* p = s.peer.node.createDatagram(PAYLOAD_REQUEST, s.node.node.self_id, s.secret, (const uint8_t*)"req", 3);
  Result r = feed(s.node, routed(s.peer, p, ROUTE_FLOOD));
  ASSERT_EQ(s.node.node.peer_data.size(), 1u);
  // The index tells the application which candidate secret matched; the two wrong ones before it
  // failed the MAC check.
  EXPECT_EQ(s.node.node.peer_data[0].idx, 2);
  EXPECT_EQ(s.node.node.peer_data[0].type, PAYLOAD_REQUEST);
  // The addressee marks the packet so that the flood ends here, which is why the answer is DROP
  // although forwarding is allowed.
  EXPECT_TRUE(r.after.isMarkedDoNotRetransmit());
  EXPECT_EQ(r.a, mesh::ACTION_DROP);

  // No peer can open it: relayed like any flood, own hash appended.
  Pair t;
  t.node.node.peer_secrets = {wrong1, wrong2};
  p = t.peer.node.createDatagram(PAYLOAD_REQUEST, t.node.node.self_id, t.secret, (const uint8_t*)"req", 3);
  r = feed(t.node, routed(t.peer, p, ROUTE_FLOOD));
  EXPECT_TRUE(t.node.node.peer_data.empty());
  // With no hops before this node, the relay is the first hop and gets priority 1.
  EXPECT_EQ(r.a, mesh::resendAction(1, 0));
  EXPECT_EQ(r.after.getPathHashCount(), 1);
  EXPECT_EQ(r.after.path[0], t.self0);
}

TEST(Routing, SameFloodTwiceIsHandledOnceAndCountedAsDuplicate) {
  Rig r;
  // The long delay keeps the relay in the queue, so a second relay of the same flood would show up
  // in the count.
  r.node.retransmit_delay = 1000;
  Packet ack = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0x01, {0x33}, {1, 2, 3, 4});
  r.radio.inject(ack);
  r.radio.inject(ack);
  r.node.loop();
  r.node.loop();
  EXPECT_EQ(r.node.acks.size(), 1u);
  EXPECT_EQ(r.pool.queued.size(), 1u);
  EXPECT_EQ(r.tables.getNumFloodDups(), 1u);
  EXPECT_EQ(r.tables.getNumDirectDups(), 0u);
}

// A path holds at most 64 bytes and its count has six bits, and both must still fit after the node
// adds its hash. 2 x 31 grows to 64 bytes and passes, 3 x 21 would need 66, and 1 x 63 would fit
// the bytes but needs a count of 64.
TEST(Routing, FloodRelayStopsAtThePathLimits) {
  struct Case {
    uint8_t size, count;
    bool relayed;
  } cases[] = {{1, 62, true}, {1, 63, false}, {2, 31, true}, {2, 32, false}, {3, 20, true}, {3, 21, false}, {1, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (int)c.size << "x" << (int)c.count);
    Rig r;
    r.node.retransmit_delay = 0;
    // The whole path area is filled so that the hash added at the end stands out from what was
    // there before.
    Packet p = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, std::vector<uint8_t>(64, 0x55), {c.size, c.count, 0, 0});
    p.setPathHashSizeAndCount(c.size, c.count);
    Result res = feed(r, p);
    if (!c.relayed) {
      EXPECT_EQ(res.a, mesh::ACTION_DROP);
      continue;
    }
    // The hop count is the queue priority.
    EXPECT_EQ(res.a, mesh::resendAction(c.count + 1, 0));
    EXPECT_EQ(res.after.getPathHashCount(), c.count + 1);
    EXPECT_EQ(res.after.getPathHashSize(), c.size);
    // The node writes as many bytes of its key as the packet's hash size asks for, right behind
    // the existing entries.
    EXPECT_EQ(memcmp(&res.after.path[c.count * c.size], r.node.self_id.pub_key, c.size), 0);
  }
}

TEST(Routing, FloodRelayNeedsPermissionAndUsesTheBaseDelay) {
  Rig r;
  r.node.allow_forward = false;
  EXPECT_EQ(feed(r, makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {1, 1, 1, 1})).a, mesh::ACTION_DROP);
  EXPECT_EQ(r.node.acks.size(), 1u); // still read

  Rig b;
  uint32_t t = 0;
  for (int i = 0; i < 20; i++) {
    // The loop number makes each ack different; a repeated one would be dropped as a duplicate and
    // give no delay to check.
    Packet p = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {(uint8_t)i, 2, 2, 2});
    Result res = feed(b, p);
    // The top byte holds the priority plus one, so 2 means priority 1; the lower 24 bits are the
    // delay.
    ASSERT_EQ(res.a >> 24, 2u);
    // a multiple 0..4 of 52 % of the relayed frame's air time
    t = b.radio.getEstAirtimeFor(res.after.getRawLength()) * 52 / 100;
    uint32_t delay = res.a & 0xFFFFFF;
    EXPECT_EQ(delay % t, 0u);
    EXPECT_LT(delay / t, 5u);
  }
}

TEST(Routing, Adverts) {
  Pair s;
  uint8_t app[40];
  for (int i = 0; i < 40; i++) app[i] = (uint8_t)(0xA0 + i);

  // Heard back: our own advert.
  Packet* own = s.node.node.createAdvert(s.node.node.self_id, app, 10);
  Packet own_copy = routed(s.node, own, ROUTE_FLOOD);
  EXPECT_EQ(feed(s.node, own_copy).a, mesh::ACTION_DROP);
  EXPECT_TRUE(s.node.node.adverts.empty());

  // 40 bytes of app data: the first 32 are signed, checked and delivered.
  Packet* p = s.peer.node.createAdvert(s.peer.node.self_id, app, 32);
  Packet adv = routed(s.peer, p, ROUTE_FLOOD);
  // The eight extra bytes are added after signing. The advert is still accepted, because checking
  // and delivery both stop at 32 bytes of app data.
  memcpy(&adv.payload[132], &app[32], 8);
  adv.payload_len = 140;
  Result r = feed(s.node, adv);
  ASSERT_EQ(s.node.node.adverts.size(), 1u);
  EXPECT_TRUE(s.node.node.adverts[0].id.matches(s.peer.node.self_id));
  EXPECT_EQ(s.node.node.adverts[0].ts, s.peer.rtc.t);
  EXPECT_EQ(s.node.node.adverts[0].app, std::vector<uint8_t>(app, app + 32));
  EXPECT_EQ(r.a, mesh::resendAction(1, 0));

  // A bad signature, and one too short to hold one.
  Rig n2;
  Packet bad = adv;
  // Byte 40 lies inside the signature, which takes up bytes 36 to 99.
  bad.payload[40] ^= 0x01;
  EXPECT_EQ(feed(n2, bad).a, mesh::ACTION_DROP);
  bad = adv;
  // Key, time and signature need 100 bytes, so 99 is the longest advert that has to be refused for
  // its length.
  bad.payload_len = 99;
  EXPECT_EQ(feed(n2, bad).a, mesh::ACTION_DROP);
  EXPECT_TRUE(n2.node.adverts.empty());
}

// For a trace, path_len counts the SNRs gathered so far, and that number picks the route entry to
// compare with the node's own hash. A relay adds its SNR and the count goes up by one; when the
// count has reached the end of the hash list, the trace is delivered.
TEST(Routing, DirectTraces) {
  Rig probe;
  uint8_t s0 = probe.node.self_id.pub_key[0], s1 = probe.node.self_id.pub_key[1];
  // Flipping all bits makes sure that this filler never matches the node's own hash.
  uint8_t o = (uint8_t)(s0 ^ 0xFF);
  std::vector<uint8_t> hashes64(64, o);
  // The entry at index 63 is the node's own, so in that case only the missing room for a 64th SNR
  // can be the reason for the drop.
  hashes64[63] = s0;
  struct Case {
    const char* what;
    uint8_t flags, path_len;
    std::vector<uint8_t> hashes;
    bool allow;
    enum { DROP, RELAY, END } expect;
    int payload_cut; // bytes removed from the end of the 9-byte head, for short payloads
  } cases[] = {
      {"third hash is ours", 0, 2, {o, o, s0, o}, true, Case::RELAY, 0},
      {"third hash is not ours", 0, 2, {o, o, o, s0}, true, Case::DROP, 0},
      {"forwarding refused", 0, 2, {o, o, s0, o}, false, Case::DROP, 0},
      {"end of route", 0, 4, {o, o, o, o}, true, Case::END, 0},
      {"two-byte hash ours", 1, 1, {o, o, s0, s1}, true, Case::RELAY, 0},
      {"two-byte hash cut short", 1, 1, {o, o, s0}, true, Case::DROP, 0},
      {"head too short", 0, 0, {}, true, Case::DROP, 1},
      {"too many snrs", 0, 64, {}, true, Case::DROP, 0},
      {"no room for another snr", 0, 63, hashes64, true, Case::DROP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.node.allow_forward = c.allow;
    std::vector<uint8_t> payload = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, c.flags};
    payload.resize(payload.size() - c.payload_cut);
    payload.insert(payload.end(), c.hashes.begin(), c.hashes.end());
    Packet p = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_TRACE), c.path_len, std::vector<uint8_t>(64, 0xF4), payload);
    // -12 is the reading a relay has to store. It equals 0xF4, the byte that also fills the path
    // area.
    p._snr = -12;
    Result res = feed(r, p);
    if (c.expect == Case::RELAY) {
      EXPECT_EQ(res.a, mesh::resendAction(5, 0));
      EXPECT_EQ(res.after.path_len, c.path_len + 1);
      EXPECT_EQ((int8_t)res.after.path[c.path_len], -12);
    } else {
      EXPECT_EQ(res.a, mesh::ACTION_DROP);
    }
    if (c.expect == Case::END) {
      ASSERT_EQ(r.node.traces.size(), 1u);
      // Tag and auth are read little-endian: bytes 11 22 33 44 become 0x44332211.
      EXPECT_EQ(r.node.traces[0].tag, 0x44332211u);
      EXPECT_EQ(r.node.traces[0].auth, 0x88776655u);
      EXPECT_EQ(r.node.traces[0].snrs, std::vector<uint8_t>(4, 0xF4));
      EXPECT_EQ(r.node.traces[0].hashes, c.hashes);
    } else {
      EXPECT_TRUE(r.node.traces.empty());
    }
  }
}

TEST(Routing, DirectAckRelayQueuesExtraCopies) {
  Rig r;
  uint8_t s0 = r.node.self_id.pub_key[0];
  r.node.extra_acks = 2;
  Packet ack = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 2, {s0, 0x77}, {0x44, 0x33, 0x22, 0x11});
  // The answer is DROP because the node queues its own copies, and the packet that came in is not
  // used again.
  EXPECT_EQ(feed(r, ack).a, mesh::ACTION_DROP);
  EXPECT_EQ(r.node.acks, std::vector<uint32_t>{0x11223344u});

  uint32_t now = (uint32_t)r.clock.now;
  // With two extra copies, two multipart acks count down 2 and 1 in the high nibble, 300 ms apart,
  // and the plain ack goes out last at the time of the final copy. Each has lost this node's hash
  // from its path.
  struct Want {
    uint8_t header, first;
    uint32_t at;
  } want[] = {{0x2A, 0x23, now + 300}, {0x2A, 0x13, now + 600}, {0x0E, 0x44, now + 600}};
  ASSERT_EQ(r.pool.queued.size(), 3u);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const Packet* q = r.pool.queued[i].pkt;
    EXPECT_EQ(q->header, want[i].header);
    EXPECT_EQ(q->payload[0], want[i].first);
    EXPECT_EQ(r.pool.queued[i].at, want[i].at);
    EXPECT_EQ(r.pool.queued[i].priority, 0);
    EXPECT_EQ(q->path_len, 1);
    EXPECT_EQ(q->path[0], 0x77);
  }

  // The same ack again is not relayed again; one cut to 3 bytes is relayed
  // but is no acknowledgement to read.
  feed(r, ack);
  EXPECT_EQ(r.pool.queued.size(), 3u);
  r.node.extra_acks = 0;
  Packet shortack = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 2, {s0, 0x77}, {9, 9, 9});
  feed(r, shortack);
  // An ack is read before the check for duplicates, so the repeated one is reported again although
  // it is not relayed again.
  EXPECT_EQ(r.node.acks.size(), 2u); // only the two full copies above
  ASSERT_EQ(r.pool.queued.size(), 4u);
  EXPECT_EQ(r.pool.queued[3].pkt->payload_len, 3);

  // Overheard on its way to someone else: read, not relayed.
  Packet other = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 1, {(uint8_t)(s0 ^ 1)}, {5, 6, 7, 8});
  // Reading an ack does not depend on being the next hop, so a passing one can still confirm a
  // message early.
  feed(r, other);
  EXPECT_EQ(r.node.acks.back(), 0x08070605u);
  EXPECT_EQ(r.pool.queued.size(), 4u);
}

TEST(Routing, MultipartAcks) {
  Rig r;
  uint8_t s0 = r.node.self_id.pub_key[0];
  // One more part to come: the plain ack follows after (1 + 1) x 300 ms.
  Packet part = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_MULTIPART), 2, {s0, 0x66}, {0x13, 1, 2, 3, 4});
  EXPECT_EQ(feed(r, part).a, mesh::ACTION_DROP);
  ASSERT_EQ(r.pool.queued.size(), 1u);
  EXPECT_EQ(r.pool.queued[0].pkt->header, 0x0E);
  EXPECT_EQ(r.pool.queued[0].at, (uint32_t)r.clock.now + 600);
  EXPECT_EQ(r.pool.queued[0].pkt->path[0], 0x66);
  // A repeated part is recognised and must not queue a second plain ack.
  feed(r, part);
  EXPECT_EQ(r.pool.queued.size(), 1u);

  // Arrived: read once, never relayed.
  Packet here = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_MULTIPART), 0, {}, {0x03, 9, 8, 7, 6});
  feed(r, here);
  feed(r, here);
  // Unlike plain acks, which are reported on every hearing, a repeated multipart ack at its
  // destination is reported once.
  EXPECT_EQ(r.node.acks, std::vector<uint32_t>{0x06070809u});
  // By flood it is read too, but never flood-relayed; other inner types are ignored.
  Packet flood = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_MULTIPART), 0, {}, {0x03, 1, 1, 1, 1});
  EXPECT_EQ(feed(r, flood).a, mesh::ACTION_DROP);
  EXPECT_EQ(r.node.acks.size(), 2u);
  // The low nibble is 2 here, not the ack type 3, so the content must not be taken for an
  // acknowledgement.
  Packet notack = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_MULTIPART), 0, {}, {0x02, 5, 5, 5, 5});
  feed(r, notack);
  EXPECT_EQ(r.node.acks.size(), 2u);
}

TEST(Routing, ReturnedPathIsDeliveredAndAnsweredByPathReturn) {
  Pair s;
  s.node.node.path_reply = true;
  const uint8_t extra[] = {'a', 'b', 'c'};
  const uint8_t back[] = {0x10, 0x20};
  Packet* p = s.peer.node.createPathReturn(s.node.node.self_id, s.secret, back, 2, PAYLOAD_RESPONSE, extra, 3);
  // This flood reaches the node with one hop, 0x99, in its path; that is the path the reply has to
  // carry back.
  Result r = feed(s.node, routed(s.peer, p, ROUTE_FLOOD, 1, {0x99}));
  ASSERT_EQ(s.node.node.paths.size(), 1u);
  const auto& got = s.node.node.paths[0];
  EXPECT_EQ(got.path, std::vector<uint8_t>(back, back + 2));
  EXPECT_EQ(got.extra_type, PAYLOAD_RESPONSE);
  // The delivered data may be longer than the three bytes sent, since decryption returns whole
  // padded blocks.
  ASSERT_GE(got.extra.size(), 3u);
  EXPECT_EQ(memcmp(got.extra.data(), extra, 3), 0);
  EXPECT_TRUE(r.after.isMarkedDoNotRetransmit());

  // The reply goes direct along the decoded path and returns the path this
  // flood took.
  ASSERT_EQ(s.node.pool.queued.size(), 1u);
  const auto& q = s.node.pool.queued[0];
  EXPECT_EQ(q.priority, 1);
  EXPECT_EQ(q.at, (uint32_t)s.node.clock.now + 500);
  EXPECT_EQ(q.pkt->header, hdr(ROUTE_DIRECT, PAYLOAD_PATH));
  EXPECT_EQ(q.pkt->path_len, 2);
  // The reply is addressed to the peer, so its first hash byte is the peer's and not the node's.
  EXPECT_EQ(q.pkt->payload[0], s.peer.node.self_id.pub_key[0]);
  uint8_t plain[184];
  int n = mesh::Utils::MACThenDecrypt(s.secret, plain, &q.pkt->payload[2], q.pkt->payload_len - 2);
  // Path byte, one hop, the 0xFF marker and four random bytes make seven, padded to one block of
  // 16.
  ASSERT_EQ(n, 16);
  EXPECT_EQ(plain[0], 0x01);
  EXPECT_EQ(plain[1], 0x99);
  EXPECT_EQ(plain[2], 0xFF);

  // A returned path whose length byte is invalid is not delivered.
  Pair t;
  // The packet is put together by hand because createPathReturn refuses an invalid path byte.
  // Hashes and MAC are correct, so the node gets as far as the decrypted path byte.
  uint8_t bad_plain[] = {0xC1, 1, 2, 3, 4, 5};
  Packet* d = t.peer.node.obtainNewPacket();
  d->header = hdr(ROUTE_FLOOD, PAYLOAD_PATH);
  d->payload[0] = t.node.node.self_id.pub_key[0];
  d->payload[1] = t.peer.node.self_id.pub_key[0];
  d->payload_len = (uint16_t)(2 + mesh::Utils::encryptThenMAC(t.secret, &d->payload[2], bad_plain, 6));
  Packet badp = *d;
  t.peer.pool.free(d);
  feed(t.node, badp);
  EXPECT_TRUE(t.node.node.paths.empty());
}

TEST(Routing, AnonymousAndGroupDatagrams) {
  Pair s;
  Packet* p = s.peer.node.createAnonDatagram(PAYLOAD_ANON_REQUEST, s.peer.node.self_id, s.node.node.self_id,
                                             s.secret, (const uint8_t*)"login", 5);
  ASSERT_NE(p, nullptr);
  Result r = feed(s.node, routed(s.peer, p, ROUTE_FLOOD));
  ASSERT_EQ(s.node.node.anon.size(), 1u);
  // Five bytes are compared because the opened data comes with the padding of its block.
  EXPECT_EQ(memcmp(s.node.node.anon[0].data(), "login", 5), 0);
  EXPECT_TRUE(r.after.isMarkedDoNotRetransmit());
  EXPECT_EQ(r.a, mesh::ACTION_DROP);

  // Group traffic is read and still travels on.
  mesh::GroupChannel ch{{0x42}, {}}, decoy{{0x42}, {}};
  memset(ch.secret, 0x5A, 32);
  memset(decoy.secret, 0x11, 32);
  // Both channels share the hash 0x42 and the decoy comes first, so the node has to go on past a
  // failed MAC to find the right secret.
  s.node.node.channels = {decoy, ch};
  p = s.peer.node.createGroupDatagram(PAYLOAD_GROUP_TEXT, ch, (const uint8_t*)"hi all", 6);
  r = feed(s.node, routed(s.peer, p, ROUTE_FLOOD));
  ASSERT_EQ(s.node.node.group.size(), 1u);
  EXPECT_EQ(memcmp(s.node.node.group[0].data(), "hi all", 6), 0);
  // Group traffic may have other readers, so opening it does not end the flood as it does for a
  // datagram with a single addressee.
  EXPECT_EQ(r.a, mesh::resendAction(1, 0));
}

TEST(Routing, ControlRawFilteredAndUnassigned) {
  Rig r;
  r.node.retransmit_delay = 0;
  uint8_t s0 = r.node.self_id.pub_key[0];
  // All rows run on one node, and controls and raws are running totals, so the order of rows
  // matters: a row whose totals equal those before it delivered nothing.
  struct Case {
    const char* what;
    Packet p;
    DispatcherAction a;
    int controls, raws;
  } cases[] = {
      {"zero-hop control", makePacket(hdr(ROUTE_DIRECT, PAYLOAD_CONTROL), 0, {}, {0x80, 1}), mesh::ACTION_DROP, 1, 0},
      {"control with path", makePacket(hdr(ROUTE_DIRECT, PAYLOAD_CONTROL), 1, {s0}, {0x81, 1}), mesh::ACTION_DROP, 1, 0},
      {"plain control relayed", makePacket(hdr(ROUTE_DIRECT, PAYLOAD_CONTROL), 1, {s0}, {0x01, 1}),
       mesh::resendAction(0, 0), 1, 0},
      {"flood control", makePacket(hdr(ROUTE_FLOOD, PAYLOAD_CONTROL), 0, {}, {0x80, 2}), mesh::ACTION_DROP, 1, 0},
      {"zero-hop raw", makePacket(hdr(ROUTE_DIRECT, PAYLOAD_RAW), 0, {}, {1, 2}), mesh::ACTION_DROP, 1, 1},
      {"flood raw", makePacket(hdr(ROUTE_FLOOD, PAYLOAD_RAW), 0, {}, {1, 3}), mesh::ACTION_DROP, 1, 1},
      {"unassigned type direct", makePacket(hdr(ROUTE_DIRECT, 13), 1, {s0}, {1, 2, 3}), mesh::ACTION_DROP, 1, 1},
      {"flood trace", makePacket(hdr(ROUTE_FLOOD, PAYLOAD_TRACE), 0, {}, std::vector<uint8_t>(12, 0)),
       mesh::ACTION_DROP, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(feed(r, c.p).a, c.a);
    EXPECT_EQ(r.node.controls, c.controls);
    EXPECT_EQ(r.node.raws, c.raws);
  }

  // The filter acts before a flood is read, so not even the ack callback runs; direct packets are
  // not affected.
  r.node.filter_floods = true;
  EXPECT_EQ(feed(r, makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {3, 3, 3, 3})).a, mesh::ACTION_DROP);
  EXPECT_TRUE(r.node.acks.empty());
  feed(r, makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0, {}, {4, 4, 4, 4}));
  EXPECT_EQ(r.node.acks.size(), 1u);
}

TEST(Routing, FloodRelayEndToEndThroughTheDispatcher) {
  Rig r;
  r.node.retransmit_delay = 100;
  uint8_t s0 = r.node.self_id.pub_key[0];
  // Two hash bytes, two of MAC and one 16-byte block: the shape of a text datagram, which is
  // relayed without being opened.
  std::vector<uint8_t> payload = {0x5E, 0x6F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  Packet heard = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_TEXT), 1, {0x11}, payload);
  r.radio.inject(heard);
  r.clock.advance(1);
  r.node.loop();
  EXPECT_TRUE(r.radio.sent.empty());
  // The relay waits out its delay in the queue, and the time reported to the main loop has to
  // match it.
  EXPECT_EQ(r.node.millisUntilDue(5000), 100u);

  r.clock.advance(100);
  r.node.loop();
  ASSERT_EQ(r.radio.sent.size(), 1u);
  // The path count goes from 1 to 2 with the node's hash added at the end, while the payload is
  // sent on unchanged.
  std::vector<uint8_t> want = {hdr(ROUTE_FLOOD, PAYLOAD_TEXT), 0x02, 0x11, s0};
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(r.radio.sent[0], want);
  r.clock.advance(60);
  r.radio.send_complete = true;
  r.node.loop();
  EXPECT_EQ(r.node.getNumSentFlood(), 1u);

  // The next repeater's copy comes back: already seen, not relayed again.
  Packet echo = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_TEXT), 3, {0x11, s0, 0x22}, payload);
  r.radio.inject(echo);
  // Waiting a second per pass leaves ample time for a wrongly queued relay to go out and be
  // counted.
  r.clock.advance(1000);
  r.node.loop();
  r.clock.advance(1000);
  r.node.loop();
  EXPECT_EQ(r.radio.sent.size(), 1u);
  EXPECT_EQ(r.tables.getNumFloodDups(), 1u);
  EXPECT_EQ(r.pool.getFreeCount(), 32);
}
