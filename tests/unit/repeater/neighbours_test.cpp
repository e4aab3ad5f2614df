// The neighbour table (adverts heard directly, discovery answers), its
// listing and removal, and both sides of node discovery.
#include <Utils.h>

#include <gtest/gtest.h>

#include "RepeaterFixture.h"

using namespace repeater_test;
using enginetest::hdr;
using enginetest::makePacket;

namespace {

// Feeds hand-built adverts and control packets straight into `node.receive`, then looks at the
// neighbour table, the `neighbors` reply or the queued packets. `hear` makes a new identity on
// each call and delivers its advert; `request` and `response` build discovery payloads that
// `control` wraps in a packet. Time comes from two places: `rtc.t`, in seconds, stamps the entries
// and paces the answer limit, while `step` moves the millisecond clock that ends a pending
// discovery. `hear` and `answers` both empty the outbound queue, so a check sees only what was
// queued after the last of them.
struct NeighbourRig : Rig {
  NeighbourRig() { start(); }

  // A repeater's advert heard directly at `snr_quarters` / 4 dB.
  mesh::LocalIdentity hear(int8_t snr_quarters = 29, uint8_t type = ADV_TYPE_REPEATER) {
    mesh::LocalIdentity other(&rng);
    mesh::Packet p = makeAdvert(other, 5000, appData(type));
    p._snr = snr_quarters;
    node.receive(p);
    node.dropOutbound();
    return other;
  }
  // A slot with a zero heard time is empty, whatever key it holds.
  int count() {
    int n = 0;
    for (auto& e : node.neighbours) n += e.heard_timestamp != 0;
    return n;
  }
  // Returns a pointer into the live table, so a test can also check which slot an identity has;
  // null if it is not listed.
  NeighbourInfo* find(const mesh::Identity& id) {
    for (auto& e : node.neighbours)
      if (e.heard_timestamp && e.id.matches(id)) return &e;
    return nullptr;
  }
  mesh::Packet control(const std::vector<uint8_t>& payload, int8_t snr = 0) {
    mesh::Packet p = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_CONTROL), 0, {}, payload);
    p._snr = snr;
    return p;
  }
  // The discovery answers queued since the last call.
  std::vector<std::vector<uint8_t>> answers() {
    std::vector<std::vector<uint8_t>> v;
    for (auto* p : node.outbound())
      if (p->getPayloadType() == PAYLOAD_CONTROL) v.emplace_back(p->payload, p->payload + p->payload_len);
    node.dropOutbound();
    return v;
  }
  // Builds the full ten bytes, type and filter, then tag and `since` with the low byte first, and
  // cuts them to `len`. The default 6 leaves out `since`; 5 also cuts the last byte of the tag.
  std::vector<uint8_t> request(uint8_t flags, uint8_t filter, uint32_t tag, int len = 6, uint32_t since = 0) {
    std::vector<uint8_t> r = {(uint8_t)(0x80 | flags), filter};
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(tag >> (8 * i)));
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(since >> (8 * i)));
    r.resize(len);
    return r;
  }
  // `key_len` sets whether the answer carries the whole 32-byte key or only a prefix.
  std::vector<uint8_t> response(uint32_t tag, const uint8_t* key, int key_len, uint8_t type = ADV_TYPE_REPEATER) {
    std::vector<uint8_t> r = {(uint8_t)(0x90 | type), 12};
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(tag >> (8 * i)));
    r.insert(r.end(), key, key + key_len);
    return r;
  }
};

} // namespace

TEST(RepeaterNeighbours, DirectRepeaterAdvertsOnly) {
  NeighbourRig rig;
  mesh::LocalIdentity a = rig.hear(29);
  NeighbourInfo* e = rig.find(a);
  ASSERT_NE(nullptr, e);
  // The heard time is the node's own clock; the time the sender put in its advert is kept apart.
  EXPECT_EQ(rig.rtc.t, e->heard_timestamp);
  EXPECT_EQ(5000u, e->advert_timestamp);
  EXPECT_EQ(29, e->snr);

  rig.hear(20, ADV_TYPE_CHAT);
  EXPECT_EQ(1, rig.count());

  mesh::LocalIdentity b(&rig.rng);
  rig.node.receive(makeAdvert(b, 1, appData(ADV_TYPE_REPEATER), ROUTE_FLOOD, 1)); // relayed once
  rig.node.receive(makeAdvert(b, 2, {0x12, 1, 2, 3, 4}));                         // announces a position it lacks
  mesh::Packet shared = makeAdvert(b, 3, appData(ADV_TYPE_REPEATER), ROUTE_SCOPED_DIRECT);
  // A scoped direct advert with both codes zero is not recorded; the one further down differs in
  // its nonzero code and is.
  shared.transport_codes[0] = shared.transport_codes[1] = 0;
  rig.node.receive(shared);
  rig.node.dropOutbound();
  EXPECT_EQ(1, rig.count());

  mesh::Packet scoped = makeAdvert(b, 4, appData(ADV_TYPE_REPEATER), ROUTE_SCOPED_DIRECT);
  scoped.transport_codes[0] = 0x1234;
  rig.node.receive(scoped);
  EXPECT_NE(nullptr, rig.find(b));
}

TEST(RepeaterNeighbours, FullTableReplacesTheLeastRecentlyHeard) {
  NeighbourRig rig;
  std::vector<mesh::LocalIdentity> ids;
  for (int i = 0; i < MAX_NEIGHBOURS; i++) {
    // Gives each entry its own heard time, so that there is one clear oldest when the table is
    // full.
    rig.rtc.t++;
    ids.push_back(rig.hear(4));
  }
  EXPECT_EQ(MAX_NEIGHBOURS, rig.count());

  // Heard again: updated in place.
  rig.rtc.t++;
  rig.node.receive(makeAdvert(ids[0], 6000, appData(ADV_TYPE_REPEATER)));
  EXPECT_EQ(rig.rtc.t, rig.find(ids[0])->heard_timestamp);
  // The known key keeps its slot, so no second entry appears and no other neighbour is pushed out.
  EXPECT_EQ(&rig.node.neighbours[0], rig.find(ids[0]));

  // A newcomer takes the place of ids[1], now heard longest ago.
  rig.rtc.t++;
  mesh::LocalIdentity fresh = rig.hear(8);
  EXPECT_EQ(&rig.node.neighbours[1], rig.find(fresh));
  EXPECT_EQ(nullptr, rig.find(ids[1]));
  EXPECT_EQ(MAX_NEIGHBOURS, rig.count());
}

TEST(RepeaterNeighbours, ListingAndRemoval) {
  NeighbourRig rig;
  EXPECT_EQ("-none-", rig.run("neighbors"));

  mesh::LocalIdentity a = rig.hear(29); // 7.25 dB
  rig.rtc.t += 30;
  char hex[9];
  mesh::Utils::toHex(hex, a.pub_key, 4);
  // Four key bytes in hex, seconds since heard, then the SNR in quarters of a dB: 29 stands for
  // 7.25 dB.
  EXPECT_EQ(std::string(hex) + ":30:29", rig.run("neighbors"));

  mesh::LocalIdentity b = rig.hear(-8);
  mesh::Utils::toHex(hex, b.pub_key, 4);
  std::string listing = rig.run("neighbors");
  EXPECT_EQ(0u, listing.find(std::string(hex) + ":0:-8\n")) << "most recently heard first: " << listing;

  // A full table still fits the reply buffer.
  for (int i = 0; i < MAX_NEIGHBOURS; i++) rig.hear(-128);
  // Makes the entries as long as they get here: 8 digits, a colon, 10 digits of seconds, a colon
  // and "-128" are 24 characters, so six of them with line breaks take about 150 of the 159.
  rig.rtc.t += 1000000000;
  listing = rig.run("neighbors");
  EXPECT_LE(listing.size(), 159u);
  EXPECT_GT(listing.size(), 133u); // filled while another entry could start

  // Removal by a 1-byte prefix clears every match.
  uint8_t first = rig.node.neighbours[0].id.pub_key[0];
  // The keys are random, so several may share the first byte; the expected count is worked out
  // instead of assuming one match.
  int matching = 0;
  for (auto& e : rig.node.neighbours) matching += e.id.pub_key[0] == first;
  char cmd[40];
  snprintf(cmd, sizeof(cmd), "neighbor.remove %02X", first);
  EXPECT_EQ("OK", rig.run(cmd));
  EXPECT_EQ(MAX_NEIGHBOURS - matching, rig.count());
  for (auto& e : rig.node.neighbours) EXPECT_TRUE(e.heard_timestamp == 0 || e.id.pub_key[0] != first);
}

TEST(RepeaterDiscovery, AnswersRepeaterRequestsWithinTheLimit) {
  NeighbourRig rig;
  rig.node.receive(rig.control(rig.request(0, 4, 0xA1B2C3D4), -20));
  auto got = rig.answers();
  ASSERT_EQ(1u, got.size());
  // Two leading bytes, the 4-byte tag and the 32-byte key.
  ASSERT_EQ(38u, got[0].size());
  EXPECT_EQ(0x92, got[0][0]);
  // The answer tells the asker how well its request was heard, as a signed byte in quarters of a
  // dB.
  EXPECT_EQ((uint8_t)-20, got[0][1]);
  EXPECT_EQ((std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}), std::vector<uint8_t>(&got[0][2], &got[0][6]));
  EXPECT_EQ(0, memcmp(&got[0][6], rig.node.self_id.pub_key, 32));

  // The low flag bit asks for a short answer: 6 bytes and the first 8 of the key. A `since` of 0
  // does not hold the answer back.
  rig.node.receive(rig.control(rig.request(1, 4, 2, 10)));
  got = rig.answers();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(14u, got[0].size()); // key prefix only

  // Not for repeaters: no answer, but the request still counts.
  rig.node.receive(rig.control(rig.request(0, 2, 3)));
  EXPECT_TRUE(rig.answers().empty());
  rig.node.receive(rig.control(rig.request(0, 4, 4)));
  EXPECT_EQ(1u, rig.answers().size());
  rig.node.receive(rig.control(rig.request(0, 4, 5))); // the fifth within 120 s
  EXPECT_TRUE(rig.answers().empty());

  // Once 120 seconds have gone by, the count starts afresh.
  rig.rtc.t += 120;
  rig.node.receive(rig.control(rig.request(0, 4, 6)));
  EXPECT_EQ(1u, rig.answers().size());
}

TEST(RepeaterDiscovery, RequestsThatGetNoAnswer) {
  NeighbourRig rig;
  rig.node.receive(rig.control(rig.request(0, 4, 1, 5))); // too short
  rig.node.receive(rig.control(rig.request(0, 4, 2, 10, rig.rtc.t))); // changed since: not here
  EXPECT_TRUE(rig.answers().empty());

  rig.node.getNodePrefs()->disable_fwd = 1;
  // Five requests are more than the limit of four, so had they counted, the two below would get no
  // answer.
  for (int i = 0; i < 5; i++) rig.node.receive(rig.control(rig.request(0, 4, 10 + i)));
  EXPECT_TRUE(rig.answers().empty());
  rig.node.getNodePrefs()->disable_fwd = 0; // those did not use up the limit
  for (int i = 0; i < 2; i++) rig.node.receive(rig.control(rig.request(0, 4, 20 + i)));
  EXPECT_EQ(2u, rig.answers().size());
}

TEST(RepeaterDiscovery, CollectsAnswersToItsOwnRequest) {
  NeighbourRig rig;
  EXPECT_EQ("OK - Discover sent", rig.run("discover.neighbors"));
  auto sent = rig.answers();
  ASSERT_EQ(1u, sent.size());
  // Type, filter, 4-byte tag and 4-byte `since`.
  ASSERT_EQ(10u, sent[0].size());
  EXPECT_EQ(0x80, sent[0][0]);
  EXPECT_EQ(4, sent[0][1]);
  uint32_t tag = rig.node.pending_discover_tag;
  EXPECT_EQ(0, memcmp(&sent[0][2], &tag, 4));

  mesh::LocalIdentity a(&rig.rng), b(&rig.rng), c(&rig.rng);
  rig.node.receive(rig.control(rig.response(tag, a.pub_key, 8), 16));     // prefix only
  rig.node.receive(rig.control(rig.response(tag + 1, b.pub_key, 32)));    // someone else's request
  rig.node.receive(rig.control(rig.response(tag, c.pub_key, 32, ADV_TYPE_CHAT)));
  // An answer with the node's own key must not make it its own neighbour.
  rig.node.receive(rig.control(rig.response(tag, rig.node.self_id.pub_key, 32)));
  EXPECT_EQ(0, rig.count());

  // The same node was turned down above for sending only a prefix; that leaves no mark, and one
  // request goes on collecting answers from several nodes.
  rig.node.receive(rig.control(rig.response(tag, a.pub_key, 32), 16));
  rig.node.receive(rig.control(rig.response(tag, b.pub_key, 32), 8));
  ASSERT_EQ(2, rig.count());
  EXPECT_EQ(16, rig.find(a)->snr);
  // An answer carries no advert time, so the node's clock fills that field too.
  EXPECT_EQ(rig.rtc.t, rig.find(a)->advert_timestamp);

  // Too late: ignored, and the request is forgotten.
  rig.step(61000);
  // Tag, type and key length are all right here, so only the time that has passed can be why it is
  // ignored.
  rig.node.receive(rig.control(rig.response(tag, c.pub_key, 32)));
  EXPECT_EQ(nullptr, rig.find(c));
  EXPECT_EQ(0u, rig.node.pending_discover_tag);
}
