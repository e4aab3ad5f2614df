// What the repeater relays (kill switch, hop limits, regions, loop
// detection), its delays, and the scope of the floods it sends itself.
#include <helpers/RoutingPolicy.h>

#include <gtest/gtest.h>

#include "RepeaterFixture.h"

using namespace repeater_test;
using enginetest::hdr;
using enginetest::makePacket;

namespace {

struct ForwardRig : Rig {
  uint8_t next_tag = 1;

  ForwardRig() { start(); }

  // A flood acknowledgement (relayed by any repeater that allows it) with
  // `hops` hashes of `size` bytes, each `fill`.
  mesh::Packet flood(uint8_t route, uint8_t hops, uint8_t size = 1, uint8_t type = PAYLOAD_ACK,
                     uint8_t fill = 0x55) {
    std::vector<uint8_t> path((size_t)hops * size, fill);
    uint8_t path_len = (uint8_t)(((size - 1) << 6) | hops);
    mesh::Packet p = makePacket(hdr(route, type), path_len, path, {next_tag++, 0xA0, 0xB0, 0xC0});
    return p;
  }
  // A region that allows floods, and the code its key gives p.
  RegionEntry* region(const char* name) {
    RegionEntry* r = node.region_map.putRegion(name, 0, 0);
    r->flags = 0;
    return r;
  }
  void scope(mesh::Packet& p, RegionEntry* r) {
    TransportKey key;
    node.region_map.getTransportKeysFor(*r, &key, 1);
    p.transport_codes[0] = key.calcTransportCode(&p);
    p.transport_codes[1] = 0;
  }
  bool relayed(const mesh::Packet& p) {
    mesh::DispatcherAction a = node.receive(p);
    node.dropOutbound();
    return a != mesh::ACTION_DROP && a != mesh::ACTION_KEEP;
  }
  // A path holding the node's own hash `own` times among other hashes.
  mesh::Packet withOwnHash(uint8_t size, int own) {
    mesh::Packet p = flood(ROUTE_FLOOD, 0, size);
    int hops = 0;
    for (int i = 0; i < own; i++) {
      memset(&p.path[hops * size], 0x11, size); // someone else
      if (node.self_id.pub_key[0] == 0x11) p.path[hops * size] = 0x12;
      hops++;
      memcpy(&p.path[hops * size], node.self_id.pub_key, size);
      hops++;
    }
    p.setPathHashSizeAndCount(size, (uint8_t)hops);
    return p;
  }
};

} // namespace

TEST(RepeaterForward, RelaysFloodsAppendingItsHashAtThePathsHashSize) {
  ForwardRig rig;
  mesh::DispatcherAction a = rig.node.receive(rig.flood(ROUTE_FLOOD, 2, 2));
  EXPECT_EQ(4u, a >> 24); // priority = the new hop count 3, plus 1
  auto out = rig.node.outbound();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(3, out[0]->getPathHashCount());
  EXPECT_EQ(0, memcmp(&out[0]->path[4], rig.node.self_id.pub_key, 2));
}

TEST(RepeaterForward, DisabledForwardingStopsEveryRelay) {
  ForwardRig rig;
  rig.node.getNodePrefs()->disable_fwd = 1;
  EXPECT_FALSE(rig.relayed(rig.flood(ROUTE_FLOOD, 0)));
  // Direct, with this node's hash next on the path.
  mesh::Packet direct = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_TEXT), 2, {rig.node.self_id.pub_key[0], 0x99},
                                   {9, 9, 9, 9});
  EXPECT_FALSE(rig.relayed(direct));
  rig.node.getNodePrefs()->disable_fwd = 0;
  direct.payload[0] = 8;
  EXPECT_TRUE(rig.relayed(direct));
  // Still handles what is addressed to it: a repeater's advert is recorded.
  rig.node.getNodePrefs()->disable_fwd = 1;
  mesh::LocalIdentity other(&rig.rng);
  rig.node.receive(makeAdvert(other, 1000, appData(ADV_TYPE_REPEATER)));
  EXPECT_NE(0u, rig.node.neighbours[0].heard_timestamp);
}

TEST(RepeaterForward, HopLimitsPerKindOfFlood) {
  ForwardRig rig;
  NodePrefs* p = rig.node.getNodePrefs();
  RegionEntry* eu = rig.region("eu");
  mesh::LocalIdentity other(&rig.rng);

  // Adverts: 8 by default, whatever the flood route.
  EXPECT_TRUE(rig.relayed(makeAdvert(other, 1, appData(1), ROUTE_FLOOD, 7)));
  EXPECT_FALSE(rig.relayed(makeAdvert(other, 2, appData(1), ROUTE_FLOOD, 8)));
  mesh::Packet scoped_advert = makeAdvert(other, 3, appData(1), ROUTE_SCOPED_FLOOD, 8);
  rig.scope(scoped_advert, eu);
  EXPECT_FALSE(rig.relayed(scoped_advert));

  // Unscoped floods only: 3 hashes refused plain, relayed within a known region.
  p->flood_max_unscoped = 3;
  EXPECT_TRUE(rig.relayed(rig.flood(ROUTE_FLOOD, 2)));
  EXPECT_FALSE(rig.relayed(rig.flood(ROUTE_FLOOD, 3)));
  mesh::Packet scoped = rig.flood(ROUTE_SCOPED_FLOOD, 3);
  rig.scope(scoped, eu);
  EXPECT_TRUE(rig.relayed(scoped));

  // Every flood.
  p->flood_max = 3;
  scoped = rig.flood(ROUTE_SCOPED_FLOOD, 3);
  rig.scope(scoped, eu);
  EXPECT_FALSE(rig.relayed(scoped));
}

TEST(RepeaterForward, ScopedFloodsOnlyOfKnownRegionsThatAllowFlooding) {
  ForwardRig rig;
  RegionEntry* eu = rig.region("eu");
  RegionEntry* us = rig.region("us");
  mesh::Packet p = rig.flood(ROUTE_SCOPED_FLOOD, 1);
  rig.scope(p, eu);
  EXPECT_TRUE(rig.relayed(p));
  EXPECT_EQ(eu, rig.node.recv_pkt_region);

  p = rig.flood(ROUTE_SCOPED_FLOOD, 1);
  p.transport_codes[0] = 0x1234; // no region's code
  if (p.transport_codes[0] == 0) p.transport_codes[0] = 1;
  EXPECT_FALSE(rig.relayed(p));
  EXPECT_EQ(nullptr, rig.node.recv_pkt_region);

  us->flags = REGION_DENY_FLOOD;
  p = rig.flood(ROUTE_SCOPED_FLOOD, 1);
  rig.scope(p, us);
  EXPECT_FALSE(rig.relayed(p));

  // Plain floods follow the wildcard; direct relays do not care.
  EXPECT_TRUE(rig.relayed(rig.flood(ROUTE_FLOOD, 1)));
  EXPECT_TRUE(rig.node.recv_pkt_region->isWildcard());
  rig.node.region_map.getWildcard()->flags = REGION_DENY_FLOOD;
  EXPECT_FALSE(rig.relayed(rig.flood(ROUTE_FLOOD, 1)));
  mesh::Packet direct = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_TEXT), 1, {rig.node.self_id.pub_key[0]}, {7, 7, 7, 7});
  EXPECT_TRUE(rig.relayed(direct));
  EXPECT_EQ(nullptr, rig.node.recv_pkt_region);
}

TEST(RepeaterForward, LoopDetectionByModeAndHashSize) {
  struct Case {
    uint8_t mode, size;
    int own;
    bool relayed;
  } cases[] = {
      {0, 1, 4, true},  {1, 1, 3, true},  {1, 1, 4, false}, {1, 2, 1, true},  {1, 2, 2, false},
      {1, 3, 1, false}, {2, 1, 1, true},  {2, 1, 2, false}, {2, 2, 1, false}, {2, 3, 1, false},
      {3, 1, 1, false}, {3, 1, 0, true},  {7, 1, 1, false}, {3, 3, 1, false},
  };
  for (const Case& c : cases) {
    ForwardRig rig;
    rig.node.getNodePrefs()->loop_detect = c.mode;
    EXPECT_EQ(c.relayed, rig.relayed(rig.withOwnHash(c.size, c.own)))
        << "mode " << (int)c.mode << ", " << (int)c.size << "-byte hashes, own hash " << c.own << " times";
  }
}

TEST(RepeaterForward, RetransmitDelays) {
  ForwardRig rig;
  NodePrefs* p = rig.node.getNodePrefs();
  mesh::Packet pkt = rig.flood(ROUTE_FLOOD, 2); // 2 + 2 + 4 bytes: fake air time 20 + 2 x 8 = 36 ms
  // Flood: up to 5 x (36 x 0.5) = 90 ms; direct: up to 5 x (36 x 0.3 -> 10) = 50 ms.
  uint32_t max_flood = 0, max_direct = 0;
  for (int i = 0; i < 2000; i++) {
    max_flood = std::max(max_flood, rig.node.getRetransmitDelay(&pkt));
    max_direct = std::max(max_direct, rig.node.getDirectRetransmitDelay(&pkt));
  }
  EXPECT_EQ(90u, max_flood);
  EXPECT_EQ(50u, max_direct);

  p->tx_delay_factor = 0;
  EXPECT_EQ(0u, rig.node.getRetransmitDelay(&pkt));
  p->direct_tx_delay_factor = -1.0f; // only a damaged file holds this
  EXPECT_EQ(0u, rig.node.getDirectRetransmitDelay(&pkt));
}

TEST(RepeaterForward, ReceiveDelay) {
  ForwardRig rig;
  NodePrefs* p = rig.node.getNodePrefs();
  EXPECT_EQ(0, rig.node.calcRxDelay(0.0f, 1000)); // base 0: off
  p->rx_delay_base = 10.0f;
  EXPECT_EQ(0, rig.node.calcRxDelay(0.85f, 1000));
  EXPECT_EQ(2162, rig.node.calcRxDelay(0.35f, 1000)); // (10^0.5 - 1) x 1000
  EXPECT_LT(rig.node.calcRxDelay(1.0f, 1000), 0);
}

TEST(RepeaterReplyScope, FloodedRepliesFollowTheRequestThenTheDefault) {
  ForwardRig rig;
  RegionEntry* eu = rig.region("eu");
  RegionEntry* priv = rig.region("$private"); // no key in this build
  TransportKey eu_key, home_key;
  rig.node.region_map.getTransportKeysFor(*eu, &eu_key, 1);

  auto reply = [&]() {
    mesh::Packet* ack = rig.node.createAck(0x11223344);
    rig.node.sendFloodReply(ack, 0, 2);
    auto out = rig.node.outbound();
    EXPECT_EQ(1u, out.size());
    if (out.empty()) return mesh::Packet();
    mesh::Packet copy = *out.back();
    rig.node.dropOutbound();
    return copy;
  };
  auto handle = [&](mesh::Packet p) { rig.relayed(p); };

  // No default region: a reply to a direct request floods plainly.
  handle(makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0, {}, {1, 1, 1, 1}));
  mesh::Packet r = reply();
  EXPECT_EQ(ROUTE_FLOOD, r.getRouteType());
  EXPECT_EQ(2, r.getPathHashSize());

  EXPECT_EQ(" default scope is now home", rig.run("region default home"));
  rig.node.region_map.getTransportKeysFor(*rig.node.region_map.findByName("home"), &home_key, 1);

  // Direct request: the default region.
  handle(makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0, {}, {2, 2, 2, 2}));
  r = reply();
  EXPECT_EQ(ROUTE_SCOPED_FLOOD, r.getRouteType());
  EXPECT_EQ(home_key.calcTransportCode(&r), r.transport_codes[0]);
  EXPECT_EQ(0, r.transport_codes[1]);

  // Unscoped flood request: plain, even with a default region.
  handle(rig.flood(ROUTE_FLOOD, 1));
  EXPECT_EQ(ROUTE_FLOOD, reply().getRouteType());

  // Scoped request of a known region: that region.
  mesh::Packet req = rig.flood(ROUTE_SCOPED_FLOOD, 1);
  rig.scope(req, eu);
  handle(req);
  r = reply();
  EXPECT_EQ(ROUTE_SCOPED_FLOOD, r.getRouteType());
  EXPECT_EQ(eu_key.calcTransportCode(&r), r.transport_codes[0]);

  // A region without keys: the default region again.
  rig.node.recv_pkt_region = priv;
  r = reply();
  EXPECT_EQ(home_key.calcTransportCode(&r), r.transport_codes[0]);
}

TEST(RoutingPolicy, ReplyRouteAndScopeTables) {
  using namespace mesh;
  EXPECT_EQ(REPLY_ROUTE_PATH_RETURN, chooseReplyRoute(true, true, true));
  EXPECT_EQ(REPLY_ROUTE_PATH_RETURN, chooseReplyRoute(true, false, false));
  EXPECT_EQ(REPLY_ROUTE_DIRECT_SUPPLIED, chooseReplyRoute(false, true, true));
  EXPECT_EQ(REPLY_ROUTE_DIRECT_OUT_PATH, chooseReplyRoute(false, false, true));
  EXPECT_EQ(REPLY_ROUTE_FLOOD, chooseReplyRoute(false, false, false));

  EXPECT_EQ(REPLY_SCOPE_REQUEST, chooseReplyScope(true, true, true));
  EXPECT_EQ(REPLY_SCOPE_DEFAULT, chooseReplyScope(false, false, true));
  EXPECT_EQ(REPLY_SCOPE_NONE, chooseReplyScope(false, true, true));
  EXPECT_EQ(REPLY_SCOPE_NONE, chooseReplyScope(false, false, false));
}
