// Logins, anonymous queries, requests and text commands of the repeater, in
// one process: the real MyMesh on a fake radio, hand-moved clocks and a
// throw-away file-system root. Clients are built here from the packet layouts.
#include <gtest/gtest.h>

#include <Utils.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "RepeaterFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using enginetest::hdr;

constexpr uint32_t T0 = 1766000000;

// A started node whose frames go out as soon as they are due.
struct Rig : repeater_test::Rig {
  explicit Rig(const char* prefs = nullptr, const std::string& contacts = "",
               const mesh::LocalIdentity* id = nullptr) {
    rtc.t = T0;
    radio.air.auto_complete = true;
    if (prefs) seedPrefs(prefs);
    if (!contacts.empty()) root.write("/s_contacts", contacts);
    if (id) node.self_id = *id;
    start();
  }

  // Moves time in small steps, running the node's loop after each.
  void advance(unsigned long ms) {
    for (unsigned long t = 0; t < ms; t += 10) step(10);
  }
  // The frames sent from the given index on, decoded.
  std::vector<mesh::Packet> sentSince(size_t from) const {
    std::vector<mesh::Packet> out;
    const auto& sent = radio.air.sent;
    for (size_t i = from; i < sent.size(); i++) {
      mesh::Packet p;
      if (p.readFrom(sent[i].data(), (uint8_t)sent[i].size())) out.push_back(p);
    }
    return out;
  }
};

// What a client hears back: the decrypted body and how it came.
struct Heard {
  uint8_t type = 0;     // payload type of the frame
  uint8_t route = 0;
  Bytes path;           // the frame's own path
  uint8_t returned_len = 0xFF; // inside a returned path: its path-length byte
  Bytes returned;
  uint8_t inner_type = 0xFF;
  Bytes data;           // plaintext (zero fill included), or an ack code
};

struct Client {
  mesh::LocalIdentity id;
  mesh::Identity node;
  uint8_t secret[32];

  Client(mesh::RNG& rng, const mesh::Identity& node_id) : id(&rng), node(node_id) {
    id.calcSharedSecret(secret, node);
  }

  static mesh::Packet frame(uint8_t route, uint8_t type, uint8_t path_len, const Bytes& path) {
    mesh::Packet p;
    p.header = hdr(route, type);
    p.path_len = path_len;
    p.transport_codes[0] = p.transport_codes[1] = 0;
    if (!path.empty()) memcpy(p.path, path.data(), path.size());
    p._snr = 0;
    return p;
  }
  mesh::Packet anon(const Bytes& plain, uint8_t route = mesh::ROUTE_DIRECT, uint8_t path_len = 0,
                    const Bytes& path = {}) const {
    mesh::Packet p = frame(route, mesh::PAYLOAD_ANON_REQUEST, path_len, path);
    p.payload[0] = node.pub_key[0];
    memcpy(&p.payload[1], id.pub_key, 32);
    p.payload_len = (uint16_t)(33 + mesh::Utils::encryptThenMAC(secret, &p.payload[33], plain.data(), (int)plain.size()));
    return p;
  }
  mesh::Packet datagram(uint8_t type, const Bytes& plain, uint8_t route = mesh::ROUTE_DIRECT, uint8_t path_len = 0,
                        const Bytes& path = {}) const {
    mesh::Packet p = frame(route, type, path_len, path);
    p.payload[0] = node.pub_key[0];
    p.payload[1] = id.pub_key[0];
    p.payload_len = (uint16_t)(2 + mesh::Utils::encryptThenMAC(secret, &p.payload[2], plain.data(), (int)plain.size()));
    return p;
  }

  // Replies among the frames that decrypt for this client, and acknowledgements.
  std::vector<Heard> hear(const std::vector<mesh::Packet>& frames) const {
    std::vector<Heard> out;
    for (const mesh::Packet& p : frames) {
      Heard h;
      h.type = p.getPayloadType();
      h.route = p.getRouteType();
      h.path.assign(p.path, p.path + p.getPathByteLen());
      if (h.type == mesh::PAYLOAD_ACK) {
        h.data.assign(p.payload, p.payload + p.payload_len);
        out.push_back(h);
        continue;
      }
      if (h.type != mesh::PAYLOAD_RESPONSE && h.type != mesh::PAYLOAD_TEXT && h.type != mesh::PAYLOAD_PATH) continue;
      if (p.payload[0] != id.pub_key[0] || p.payload[1] != node.pub_key[0]) continue;
      uint8_t plain[200];
      int n = mesh::Utils::MACThenDecrypt(secret, plain, &p.payload[2], p.payload_len - 2);
      if (n <= 0) continue;
      if (h.type == mesh::PAYLOAD_PATH) {
        h.returned_len = plain[0];
        size_t pl = mesh::Packet::pathByteLen(plain[0]);
        h.returned.assign(plain + 1, plain + 1 + pl);
        h.inner_type = plain[1 + pl];
        h.data.assign(plain + 2 + pl, plain + n);
      } else {
        h.data.assign(plain, plain + n);
      }
      out.push_back(h);
    }
    return out;
  }

  Bytes ackFor(const Bytes& text_plain) const {
    uint8_t code[4];
    mesh::Utils::sha256(code, 4, text_plain.data(), (int)text_plain.size(), id.pub_key, 32);
    return Bytes(code, code + 4);
  }
};

Bytes u32(uint32_t v) { return Bytes{(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }
uint32_t u32at(const Bytes& b, size_t i) { return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | ((uint32_t)b[i + 3] << 24); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes loginPlain(uint32_t ts, const std::string& password) { return cat(u32(ts), text(password)); }

// Fast prefs for the tests: known passwords, no periodic adverts.
const char* PREFS = "{name:\"Hilltop\",pass:\"sesame\",guest:\"visitor\",owner:\"Ann\",adv_int:0,f_adv_int:0}";

class Clients : public ::testing::Test {
protected:
  Rig rig{PREFS};
  Client alice{rig.rng, rig.node.self_id};

  // Injects a frame and returns what the node sends within `ms`.
  std::vector<Heard> exchange(const Client& c, const mesh::Packet& p, unsigned long ms = 1500) {
    size_t from = rig.radio.air.sent.size();
    rig.radio.air.inject(p);
    rig.advance(ms);
    return c.hear(rig.sentSince(from));
  }
  static const Heard* first(const std::vector<Heard>& hs, uint8_t type) {
    for (const Heard& h : hs)
      if (h.type == type) return &h;
    return nullptr;
  }
  // Logs the client in and teaches the node an empty path (a direct neighbour).
  void loginAsNeighbour(const Client& c, const std::string& password, uint32_t ts) {
    ASSERT_FALSE(exchange(c, c.anon(loginPlain(ts, password))).empty());
    exchange(c, c.datagram(mesh::PAYLOAD_PATH, Bytes{0x00, 0xFF, 1, 2, 3, 4}));
  }
};

// ---- Logins ----

TEST_F(Clients, AdminLoginRepliesWithTheAdminBytesAndIsSavedAboutFiveSecondsLater) {
  auto heard = exchange(alice, alice.anon(loginPlain(T0 - 100, "sesame")), 1000);
  ASSERT_EQ(heard.size(), 1u);
  const Heard& r = heard[0];
  EXPECT_EQ(r.type, mesh::PAYLOAD_RESPONSE);
  EXPECT_EQ(r.route, mesh::ROUTE_FLOOD); // direct request, no path known: flooded back
  ASSERT_EQ(r.data.size(), 16u);         // 13 bytes and the block's zero fill
  EXPECT_EQ(u32at(r.data, 0), T0);
  EXPECT_EQ((Bytes{r.data[4], r.data[5], r.data[6], r.data[7]}), (Bytes{0, 0, 1, 3}));
  EXPECT_EQ(r.data[12], 2);
  EXPECT_EQ((Bytes(r.data.begin() + 13, r.data.end())), Bytes(3, 0));

  EXPECT_FALSE(rig.root.hostExists("/s_contacts"));
  rig.advance(3000); // about 4 s after the login
  EXPECT_FALSE(rig.root.hostExists("/s_contacts"));
  rig.advance(1500);
  std::string file = rig.root.read("/s_contacts");
  ASSERT_EQ(file.size(), 136u);
  EXPECT_EQ(0, memcmp(file.data(), alice.id.pub_key, 32));
  EXPECT_EQ((uint8_t)file[32], 3);
  EXPECT_EQ(0, memcmp(file.data() + 104, alice.secret, 32));
}

TEST_F(Clients, GuestLoginRepliesGuestBytesAndIsNeverSaved) {
  auto heard = exchange(alice, alice.anon(loginPlain(T0, "visitor")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].data[6], 0);
  EXPECT_EQ(heard[0].data[7], 0);
  rig.advance(6000);
  EXPECT_FALSE(rig.root.hostExists("/s_contacts"));
}

TEST_F(Clients, WrongPasswordAndReplayedTimestampGetNothing) {
  EXPECT_TRUE(exchange(alice, alice.anon(loginPlain(T0, "Sesame"))).empty());
  EXPECT_EQ(rig.node.acl.getNumClients(), 0);

  ASSERT_EQ(exchange(alice, alice.anon(loginPlain(T0, "sesame"))).size(), 1u);
  EXPECT_TRUE(exchange(alice, alice.anon(loginPlain(T0, "sesame"))).empty());     // same timestamp
  EXPECT_TRUE(exchange(alice, alice.anon(loginPlain(T0 - 1, "visitor"))).empty()); // older
  EXPECT_EQ(rig.node.acl.getClientByIdx(0)->permissions, 3);                       // unchanged
}

TEST_F(Clients, ALoginRefusedForItsTimestampLeavesNoEntryToSpeakWith) {
  ASSERT_EQ(exchange(alice, alice.anon(loginPlain(T0, "visitor"))).size(), 1u);
  Client bob(rig.rng, rig.node.self_id);
  EXPECT_TRUE(exchange(bob, bob.anon(loginPlain(0, "visitor"))).empty());
  EXPECT_EQ(rig.node.acl.getNumClients(), 1);
  // nobody may then pass as bob with a secret of zeros
  Client forged = bob;
  memset(forged.secret, 0, sizeof(forged.secret));
  EXPECT_TRUE(exchange(forged, forged.datagram(mesh::PAYLOAD_REQUEST, cat(u32(T0), Bytes{7}))).empty());
}

TEST_F(Clients, KeyOnlyLoginKeepsAKnownClientsRoleWithoutTheReplayCheck) {
  ASSERT_EQ(exchange(alice, alice.anon(loginPlain(T0, "sesame"))).size(), 1u);
  auto heard = exchange(alice, alice.anon(loginPlain(5, "")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].data[6], 1);
  EXPECT_EQ(heard[0].data[7], 3);
  EXPECT_EQ(rig.node.acl.getClientByIdx(0)->last_timestamp, T0);

  // an unknown key with an empty text is compared with the passwords, and fails
  Client bob(rig.rng, rig.node.self_id);
  EXPECT_TRUE(exchange(bob, bob.anon(loginPlain(T0, ""))).empty());
}

TEST(ClientsPrefs, AnEmptyAdminPasswordOpensNoAdminLogin) {
  Rig rig("{pass:\"\",guest:\"\",adv_int:0,f_adv_int:0}");
  Client c(rig.rng, rig.node.self_id);
  rig.radio.air.inject(c.anon(loginPlain(T0, "")));
  rig.advance(1500);
  auto heard = c.hear(rig.sentSince(0));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].data[7], 0); // the open guest login, not admin
}

TEST_F(Clients, FloodLoginForgetsThePathAndAnswersWithAReturnedPath) {
  loginAsNeighbour(alice, "sesame", T0);
  ASSERT_NE(rig.node.acl.getClientByIdx(0)->out_path_len, 0xFF);

  auto heard = exchange(alice, alice.anon(loginPlain(T0 + 1, "sesame"), mesh::ROUTE_FLOOD, 0x02, {0xA1, 0xA2}));
  ASSERT_EQ(heard.size(), 1u);
  const Heard& r = heard[0];
  EXPECT_EQ(r.type, mesh::PAYLOAD_PATH);
  EXPECT_EQ(r.route, mesh::ROUTE_FLOOD);
  EXPECT_EQ(r.returned_len, 0x02);
  EXPECT_EQ(r.returned, (Bytes{0xA1, 0xA2}));
  EXPECT_EQ(r.inner_type, mesh::PAYLOAD_RESPONSE);
  EXPECT_EQ(r.data[7], 3);
  EXPECT_EQ(rig.node.acl.getClientByIdx(0)->out_path_len, 0xFF);
}

TEST_F(Clients, DirectLoginOfAClientWithAKnownPathIsAnsweredAlongIt) {
  ASSERT_EQ(exchange(alice, alice.anon(loginPlain(T0, "sesame"))).size(), 1u);
  // two 2-byte hashes back to the client
  exchange(alice, alice.datagram(mesh::PAYLOAD_PATH, Bytes{0x42, 0xB1, 0xB2, 0xC1, 0xC2, 0xFF, 9, 9, 9, 9}));
  auto heard = exchange(alice, alice.anon(loginPlain(T0 + 1, "sesame")));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, mesh::PAYLOAD_RESPONSE);
  EXPECT_EQ(heard[0].route, mesh::ROUTE_DIRECT);
  EXPECT_EQ(heard[0].path, (Bytes{0xB1, 0xB2, 0xC1, 0xC2}));
}

// ---- Anonymous queries ----

TEST_F(Clients, AnonymousQueriesAreLimitedToFourPer180Seconds) {
  rig.node.getNodePrefs()->disable_fwd = 1;
  std::vector<int> answered;
  for (int i = 0; i < 5; i++) {
    Client c(rig.rng, rig.node.self_id); // any senders share the limit
    auto heard = exchange(c, c.anon(cat(u32(T0 + i), Bytes{3, 0x00})));
    answered.push_back((int)heard.size());
    if (i == 0) {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].route, mesh::ROUTE_DIRECT); // along the supplied (empty) path
      EXPECT_EQ(u32at(heard[0].data, 0), T0);        // echoed
      EXPECT_EQ(u32at(heard[0].data, 4), rig.rtc.t);
      EXPECT_EQ(heard[0].data[8], 0x80); // forwarding is off
    }
    rig.rtc.t += 10;
  }
  EXPECT_EQ(answered, (std::vector<int>{1, 1, 1, 1, 0}));
  EXPECT_EQ(rig.node.acl.getNumClients(), 0);

  rig.rtc.t = T0 + 180; // a new window, counted from the first query
  EXPECT_EQ(exchange(alice, alice.anon(cat(u32(T0 + 9), Bytes{2, 0x00}))).size(), 1u);
}

TEST_F(Clients, AnonymousQueryBodiesAndRefusals) {
  // owner text along a supplied one-hop path
  auto heard = exchange(alice, alice.anon(cat(u32(T0), Bytes{2, 0x01, 0xD7})));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].path, Bytes{0xD7});
  EXPECT_EQ(std::string((const char*)heard[0].data.data() + 8), "Hilltop\nAnn");

  // region names: the wildcard floods by default
  heard = exchange(alice, alice.anon(cat(u32(T0 + 1), Bytes{1, 0x00})));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::string((const char*)heard[0].data.data() + 8), "*");

  // no answer: by flood, an unknown code, a path with size code 3, a path past the data
  EXPECT_TRUE(exchange(alice, alice.anon(cat(u32(T0 + 2), Bytes{3, 0x00}), mesh::ROUTE_FLOOD)).empty());
  EXPECT_TRUE(exchange(alice, alice.anon(cat(u32(T0 + 3), Bytes{4, 0x00}))).empty());
  EXPECT_TRUE(exchange(alice, alice.anon(cat(u32(T0 + 4), Bytes{3, 0xC1, 0x01}))).empty());
  EXPECT_TRUE(exchange(alice, alice.anon(cat(u32(T0 + 5), Bytes{3, 0x0F, 0x01}))).empty());
}

// ---- Requests ----

class Requests : public Clients {
protected:
  void SetUp() override { loginAsNeighbour(alice, "sesame", T0); }
  std::vector<Heard> request(const Client& c, uint32_t ts, const Bytes& body, uint8_t route = mesh::ROUTE_DIRECT) {
    return exchange(c, c.datagram(mesh::PAYLOAD_REQUEST, cat(u32(ts), body), route));
  }
};

TEST_F(Requests, StatusRecordIs60BytesWithTheCounters) {
  rig.radio.setCounters(7, 5, 2);
  rig.radio.setNoiseFloor(-112);
  rig.phy.rssi = -71.6f;
  auto heard = request(alice, T0 + 1, Bytes{1});
  ASSERT_EQ(heard.size(), 1u);
  const Bytes& d = heard[0].data;
  ASSERT_EQ(d.size(), 64u); // 60 bytes and the block's zero fill
  EXPECT_EQ(u32at(d, 0), T0 + 1);
  auto u16 = [&](size_t i) { return (int)(d[4 + i] | (d[5 + i] << 8)); };
  auto s16 = [&](size_t i) { return (int)(int16_t)u16(i); };
  auto u32f = [&](size_t i) { return u32at(d, 4 + i); };
  EXPECT_EQ(u16(0), 4200);
  EXPECT_EQ(u16(2), 0);     // the reply itself is not queued yet
  EXPECT_EQ(s16(4), -112);
  EXPECT_EQ(s16(6), -71);   // truncated toward zero
  EXPECT_EQ(u32f(8), 7u);
  EXPECT_EQ(u32f(12), 5u);
  EXPECT_EQ(u32f(24) + u32f(28), 1u); // the login reply
  EXPECT_EQ(u32f(32), 0u);
  EXPECT_EQ(u32f(36), 3u);  // login, path and this request, all direct
  EXPECT_EQ(u32f(52), 2u);
  EXPECT_EQ(Bytes(d.begin() + 60, d.end()), Bytes(4, 0));
}

TEST_F(Requests, TelemetryIsTheVoltageInHundredthsTruncated) {
  Client guest(rig.rng, rig.node.self_id);
  loginAsNeighbour(guest, "visitor", T0);
  for (const Client* c : {&alice, &guest}) {
    auto heard = request(*c, T0 + 1, Bytes{3, 0x00});
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(Bytes(heard[0].data.begin() + 4, heard[0].data.begin() + 8), (Bytes{0x01, 0x74, 0x01, 0xA3}));
    EXPECT_EQ(heard[0].data[8], 0); // no temperature on this board
  }
}

TEST_F(Requests, AccessListIsForAdminsOnly) {
  Client guest(rig.rng, rig.node.self_id);
  loginAsNeighbour(guest, "visitor", T0);
  auto heard = request(alice, T0 + 1, Bytes{5, 0, 0});
  ASSERT_EQ(heard.size(), 1u);
  // the guest has permissions 0 and is not listed
  EXPECT_EQ(Bytes(heard[0].data.begin() + 4, heard[0].data.begin() + 11),
            cat(Bytes(alice.id.pub_key, alice.id.pub_key + 6), Bytes{3}));
  EXPECT_EQ(heard[0].data[11], 0);
  EXPECT_TRUE(request(alice, T0 + 2, Bytes{5, 1, 0}).empty());
  EXPECT_TRUE(request(guest, T0 + 2, Bytes{5, 0, 0}).empty());
}

TEST_F(Requests, NeighbourListingCountsOrdersAndStaysWithin130Bytes) {
  for (int i = 0; i < 12; i++) {
    NeighbourInfo& n = rig.node.neighbours[i * 2]; // holes in the table are skipped
    memset(n.id.pub_key, 0x10 + i, 32);
    n.heard_timestamp = T0 - 100 + (uint32_t)((i * 7) % 12); // a shuffle of 12 times
    n.snr = (int8_t)(i * 3 - 10);
  }
  struct Case { uint8_t count; uint16_t offset; uint8_t order; uint8_t prefix; int entries; uint8_t first_key; };
  const Case cases[] = {
      {255, 0, 2, 32, 3, 0x1B},  // strongest first; 3 x 37 bytes, a fourth would pass 130
      {255, 0, 3, 6, 11, 0x10},  // weakest first; 11 x 11 bytes
      {255, 0, 0, 40, 3, 0x15},  // most recent first (i = 5 heard last); prefix counts as 32
      {2, 1, 1, 1, 2, 0x17},     // least recent first, from the second on (i = 7)
      {5, 12, 0, 6, 0, 0},       // offset past the end
      {1, 0, 9, 4, 1, 0x10},     // table order
  };
  uint32_t ts = T0 + 1;
  for (const Case& c : cases) {
    auto heard = request(alice, ts++, Bytes{6, 0, c.count, (uint8_t)c.offset, (uint8_t)(c.offset >> 8), c.order, c.prefix});
    ASSERT_EQ(heard.size(), 1u);
    const Bytes& d = heard[0].data;
    EXPECT_EQ(d[4] | (d[5] << 8), 12);
    ASSERT_EQ(d[6] | (d[7] << 8), c.entries) << (int)c.order << "/" << (int)c.prefix;
    if (c.entries) {
      EXPECT_EQ(d[8], c.first_key) << (int)c.order;
    }
  }
  EXPECT_TRUE(request(alice, ts++, Bytes{6, 1, 5, 0, 0, 0, 6}).empty()); // unknown version
}

TEST_F(Requests, OwnerTextUnknownCodesReplaysAndFloodedRequests) {
  auto heard = request(alice, T0 + 1, Bytes{7});
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::string((const char*)heard[0].data.data() + 4), "v1.17.1\nHilltop\nAnn");

  EXPECT_TRUE(request(alice, T0 + 2, Bytes{2}).empty());
  EXPECT_TRUE(request(alice, T0 + 1, Bytes{7}).empty()); // replayed
  // an unanswered request leaves the timestamp: T0 + 2 is still good
  ASSERT_EQ(request(alice, T0 + 2, Bytes{7}).size(), 1u);

  // by flood: a returned path although the client's path is known
  heard = request(alice, T0 + 3, Bytes{7}, mesh::ROUTE_FLOOD);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, mesh::PAYLOAD_PATH);
  EXPECT_EQ(heard[0].inner_type, mesh::PAYLOAD_RESPONSE);
}

// ---- Text commands ----

TEST_F(Requests, TextCommandIsAcknowledgedAndAnswered) {
  Bytes plain = cat(cat(u32(T0 + 1), Bytes{0x00}), text("ver"));
  auto heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, plain));
  const Heard* ack = first(heard, mesh::PAYLOAD_ACK);
  const Heard* reply = first(heard, mesh::PAYLOAD_TEXT);
  ASSERT_TRUE(ack && reply);
  EXPECT_EQ(ack->data, alice.ackFor(plain));
  EXPECT_EQ(ack->route, mesh::ROUTE_DIRECT);
  EXPECT_GT(u32at(reply->data, 0), T0 + 1); // never the command's own timestamp
  EXPECT_EQ(reply->data[4], 0x04);
  EXPECT_EQ(std::string((const char*)reply->data.data() + 5), "v1.17.1 (Build: 14 Aug 2026)");
}

TEST_F(Requests, RetriedTextRunsOnceAndIsAcknowledgedAgain) {
  Bytes plain = cat(cat(u32(T0 + 1), Bytes{0x00}), text("set name Ridge"));
  auto heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, plain));
  ASSERT_TRUE(first(heard, mesh::PAYLOAD_TEXT));
  strcpy(rig.node.getNodePrefs()->node_name, "Other");

  Bytes retry = plain;
  retry[4] = 0x01; // attempt 1: same timestamp, same acknowledgement
  heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, retry));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, mesh::PAYLOAD_ACK);
  EXPECT_EQ(heard[0].data, alice.ackFor(retry));
  EXPECT_STREQ(rig.node.getNodePrefs()->node_name, "Other");
}

TEST_F(Requests, TextsThatGetNoAnswer) {
  Client guest(rig.rng, rig.node.self_id);
  loginAsNeighbour(guest, "visitor", T0);
  EXPECT_TRUE(exchange(guest, guest.datagram(mesh::PAYLOAD_TEXT, cat(cat(u32(T0 + 1), Bytes{0}), text("ver")))).empty());
  // text type 2
  EXPECT_TRUE(exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, cat(cat(u32(T0 + 1), Bytes{0x08}), text("ver")))).empty());
  // an empty reply sends only the acknowledgement
  auto heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, cat(cat(u32(T0 + 2), Bytes{0}), text("poweroff"))));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, mesh::PAYLOAD_ACK);
  // command data (type 1) is answered without an acknowledgement
  heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT, cat(cat(u32(T0 + 3), Bytes{0x04}), text("ver"))));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, mesh::PAYLOAD_TEXT);
}

TEST_F(Requests, RemovingItselfStillAnswersTheSender) {
  Client bob(rig.rng, rig.node.self_id);
  loginAsNeighbour(bob, "visitor", T0);
  char hex[65];
  mesh::Utils::toHex(hex, alice.id.pub_key, 32);
  auto heard = exchange(alice, alice.datagram(mesh::PAYLOAD_TEXT,
                                              cat(cat(u32(T0 + 1), Bytes{0}), text(std::string("setperm ") + hex + " 0"))));
  const Heard* reply = first(heard, mesh::PAYLOAD_TEXT);
  ASSERT_TRUE(reply); // decrypted by alice: addressed to her, not to the entry that moved up
  EXPECT_EQ(std::string((const char*)reply->data.data() + 5), "OK");
  EXPECT_EQ(reply->route, mesh::ROUTE_DIRECT);
  EXPECT_EQ(rig.node.acl.getNumClients(), 1);
}

// ---- The access list over a restart ----

TEST(ClientsRestart, SavedClientsComeBackAndAcceptAnyTimestampAboveZero) {
  enginetest::SeededRNG keys(99);
  std::string contacts;
  mesh::LocalIdentity node_id;
  {
    Rig rig(PREFS);
    node_id = rig.node.self_id;
    Client admin(keys, node_id), guest(keys, node_id);
    rig.radio.air.inject(admin.anon(loginPlain(T0, "sesame")));
    rig.radio.air.inject(guest.anon(loginPlain(T0, "visitor")));
    rig.advance(6000);
    ASSERT_EQ(rig.node.acl.getNumClients(), 2);
    contacts = rig.root.read("/s_contacts");
  }
  keys = enginetest::SeededRNG(99);
  Rig rig(PREFS, contacts, &node_id);
  Client admin(keys, node_id);
  ASSERT_EQ(rig.node.acl.getNumClients(), 1); // the guest must log in again
  ClientInfo* c = rig.node.acl.getClientByIdx(0);
  EXPECT_TRUE(c->id.matches(admin.id));
  EXPECT_EQ(c->permissions, 3);
  EXPECT_EQ(0, memcmp(c->shared_secret, admin.secret, 32));

  rig.radio.air.inject(admin.datagram(mesh::PAYLOAD_REQUEST, cat(u32(1), Bytes{7})));
  rig.advance(1500);
  EXPECT_EQ(admin.hear(rig.sentSince(0)).size(), 1u);
}

} // namespace
