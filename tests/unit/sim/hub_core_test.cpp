// The hub without its socket: datagrams in, datagrams out, on a clock the
// test moves. Registration, the address check, forgetting silent stations,
// control datagrams, and virtual time's grants, deliveries and resends.
#include "hub_core.h"
#include "hub_fakes.h"

#include <gtest/gtest.h>

using namespace hubtest;
using namespace zsim;

namespace {

constexpr uint64_t MS = 1000;

struct Hub {
  HubCounters c;
  FakeOutbox out;
  TraceFile file;
  HubCore core{out, c, 1, fakeNow, fixedWall};

  explicit Hub(HubCore::Options o = {}) {
    g_now = 1000000;
    core.setTrace(file.f);
    core.start(o);
  }
  void in(const uint8_t* buf, size_t len, uint32_t id) { core.datagram(buf, len, addrOf(id)); }
  void hello(uint32_t id, uint8_t version = WIRE_VERSION, uint16_t port_offset = 0, const Hello& body = {}) {
    uint8_t buf[WIRE_MAX];
    sockaddr_in from = addrOf(id);
    from.sin_port = htons(ntohs(from.sin_port) + port_offset);
    core.datagram(buf, encodeHello(buf, id, version, body), from);
  }
  void tx(uint32_t id, const std::vector<uint8_t>& payload, uint8_t version = WIRE_VERSION, uint32_t seq = 1,
          uint64_t instant = 0) {
    uint8_t buf[WIRE_MAX];
    in(buf, encodeTx(buf, id, frame(payload, seq, instant), version), id);
  }
  void idle(uint32_t id, uint32_t number, uint32_t up, uint32_t down, uint64_t until) {
    IdleReport r;
    r.number = number;
    r.up_sent = up;
    r.down_done = down;
    r.until = until;
    uint8_t buf[WIRE_MAX];
    in(buf, encodeIdle(buf, id, r), id);
  }
  std::vector<uint32_t> receivers(uint8_t type) {
    std::vector<uint32_t> ids;
    for (const Sent& s : out.take(type)) ids.push_back(s.station());
    return ids;
  }
};

TEST(HubCore, HelloRegistersOrMovesAStationWhoseDatagramsCountOnlyFromThere) {
  Hub h;
  h.hello(1);
  std::vector<Sent> w = h.out.take();
  ASSERT_EQ(w.size(), 1u);
  Welcome got;
  ASSERT_TRUE(decodeWelcome(w[0].bytes.data(), w[0].bytes.size(), got));
  EXPECT_EQ(got.noise_floor_dd, INT16_MIN);
  EXPECT_EQ(got.keepalive_ms, 1000);
  h.hello(2);
  h.hello(2);
  h.hello(1, WIRE_VERSION, 1); // station 1 restarted on another port
  EXPECT_EQ(h.receivers(WIRE_WELCOME), (std::vector<uint32_t>{2, 2, 1}));

  const std::vector<uint8_t> payload{9};
  h.tx(1, payload); // from its old address
  EXPECT_TRUE(h.out.take().empty());
  h.tx(2, payload);
  std::vector<Sent> rx = h.out.take(WIRE_RX);
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx[0].port(), 10002) << "to station 1 where it moved";
  EXPECT_EQ(h.c.hellos, 4u);
  EXPECT_EQ(h.c.registered, 2u);
  EXPECT_EQ(h.c.moved, 1u);
  EXPECT_EQ(h.c.unregistered, 1u);
  EXPECT_EQ(h.c.tx, 1u);
}

TEST(HubCore, AStationSilentForFiveKeepAlivesIsForgotten) {
  HubCore::Options o;
  o.keepalive_ms = 100;
  Hub h(o);
  h.hello(1);
  EXPECT_EQ(h.core.waitMs(-1), 101) << "the next check of silent stations";
  EXPECT_EQ(h.core.waitMs(20), 20);
  uint64_t start = g_now;
  for (int k = 1; k <= 5; k++) {
    g_now = start + k * 100 * MS;
    h.core.tick();
  }
  EXPECT_EQ(h.c.forgotten, 0u) << "five intervals: not yet";
  g_now = start + 600 * MS;
  h.core.tick();
  EXPECT_EQ(h.c.forgotten, 1u);
  EXPECT_EQ(h.core.control("list"), "ok\n");
  EXPECT_EQ(h.core.waitMs(-1), -1) << "no stations: nothing to wait for";
}

TEST(HubCore, ControlDatagramsAreAnsweredForLoopbackSendersOnly) {
  struct Case {
    const char* what;
    std::string text;
    uint32_t ip;
    bool control_any;
    const char* reply; // nullptr: no reply
    uint64_t HubCounters::*counter;
  } cases[] = {
      {"loopback", "clock", INADDR_LOOPBACK, false, "error: unknown command clock\n", &HubCounters::control},
      {"other host", "list", 0x0A000001, false, nullptr, &HubCounters::control_refused},
      {"other host, allowed", "list", 0x0A000001, true, "ok\n", &HubCounters::control},
      {"not text", "\x01list", INADDR_LOOPBACK, false, nullptr, &HubCounters::malformed},
      {"a bad wire datagram", "ZE\x09", INADDR_LOOPBACK, false, nullptr, &HubCounters::malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HubCore::Options o;
    o.control_any = c.control_any;
    Hub h(o);
    h.core.datagram((const uint8_t*)c.text.data(), c.text.size(), addrOf(1, c.ip));
    EXPECT_EQ(h.out.replies, c.reply ? std::vector<std::string>{c.reply} : std::vector<std::string>{});
    EXPECT_EQ(h.c.*c.counter, 1u);
  }
}

Hello withFeatures(uint32_t features) {
  Hello b;
  b.body = true;
  b.features = features;
  b.wall_ns = 1767225600123456789ull;
  return b;
}

// A HELLO's body announces features; the WELCOME answers with those granted
// (only to a HELLO that had a body), and the local transport only where
// someone offers it.
TEST(HubCore, HelloFeaturesAreGrantedByClockAndOffer) {
  struct Offer : LocalOffer {
    bool offer(uint32_t id, const sockaddr_in&, uint64_t& token, char* path, size_t cap) override {
      token = 0xAB00 + id;
      snprintf(path, cap, "/run/hub.sock");
      return true;
    }
  } offer;
  struct Case {
    bool vt, offers;
    Hello body;
    bool has;
    uint32_t granted;
  } cases[] = {
      {false, true, {}, false, 0},
      {false, true, withFeatures(FEATURE_EXTENDED | FEATURE_LOCAL), true, 0}, // real time: UDP, no version 2
      {true, false, {}, false, 0},
      {true, false, withFeatures(FEATURE_EXTENDED | FEATURE_LOCAL), true, FEATURE_EXTENDED},
      {true, true, withFeatures(FEATURE_LOCAL), true, FEATURE_LOCAL},
      {true, true, withFeatures(0), true, 0},
      {false, false, withFeatures(FEATURE_TRANSMIT_ONLY), true, FEATURE_TRANSMIT_ONLY}, // both clocks
      {true, false, withFeatures(FEATURE_TRANSMIT_ONLY | FEATURE_EXTENDED), true,
       FEATURE_TRANSMIT_ONLY | FEATURE_EXTENDED},
  };
  for (const Case& k : cases) {
    HubCore::Options o;
    o.virtual_time = k.vt;
    Hub h(o);
    if (k.offers) h.core.setLocalOffer(&offer);
    h.hello(7, k.vt ? WIRE_VERSION_VT : WIRE_VERSION, 0, k.body);
    std::vector<Sent> w = h.out.take(WIRE_WELCOME);
    ASSERT_EQ(w.size(), 1u);
    Welcome got;
    ASSERT_TRUE(decodeWelcome(w[0].bytes.data(), w[0].bytes.size(), got));
    EXPECT_EQ(got.has_features, k.has);
    EXPECT_EQ(got.features, k.granted) << k.vt << " " << k.body.features;
    if (k.granted & FEATURE_LOCAL) {
      EXPECT_EQ(got.local_token, 0xAB07u);
      EXPECT_STREQ(got.local_path, "/run/hub.sock");
    }
  }
  // A HELLO of another length is no HELLO.
  Hub h;
  uint8_t buf[WIRE_MAX];
  h.in(buf, encodeHello(buf, 7, WIRE_VERSION, withFeatures(1)) - 1, 7);
  EXPECT_TRUE(h.out.take().empty());
  EXPECT_EQ(h.c.malformed, 1u);
}

// Grants count by the cause the report gave (a report of an older peer gives
// none), and a grant carries the station's horizon only when it has one and
// announced that it reads it.
TEST(HubCore, VirtualTimeCountsGrantsByCauseAndSendsHorizons) {
  HubCore::Options o;
  o.virtual_time = true;
  o.expect = 3;
  Hub h(o);
  for (uint32_t id : {1u, 2u}) h.hello(id, WIRE_VERSION_VT, 0, withFeatures(FEATURE_EXTENDED));
  h.hello(3, WIRE_VERSION_VT); // an older chip
  h.out.take();
  IdleReport r;
  r.number = 1;
  r.until = 1 * MS;
  r.cause = WAKE_BUSY;
  uint8_t buf[WIRE_MAX];
  h.in(buf, encodeIdle(buf, 1, r), 1);
  r.until = 1 * MS + 10;
  r.cause = WAKE_RX_DONE;
  h.in(buf, encodeIdle(buf, 2, r) - 1, 2); // without its cause byte
  r.until = 1 * MS + 20;
  r.cause = WAKE_BUSY;
  h.in(buf, encodeIdle(buf, 3, r), 3);
  h.core.tick();
  std::vector<Sent> grants = h.out.take(WIRE_GRANT);
  ASSERT_EQ(grants.size(), 3u);
  Grant g;
  ASSERT_TRUE(decodeGrant(grants[0].bytes.data(), grants[0].bytes.size(), g));
  EXPECT_EQ(g.horizon, 1 * MS + 10 + VirtualClock::DEFAULT_LOOKAHEAD_US);
  EXPECT_EQ(grants[2].station(), 3u);
  EXPECT_EQ(grants[2].bytes.size(), WIRE_HEADER + 12) << "no horizon for a chip that did not announce it";
  std::string c = h.core.control("counters");
  EXPECT_NE(c.find("\ngrants 3\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\ngrants_busy 2\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\ngrants_unknown 1\n"), std::string::npos) << c;

  // Outcomes: one reported ahead of the clock is traced at its own instant.
  OutcomeReport ahead;
  ahead.seq = 1;
  ahead.tx_id = 9;
  ahead.outcome = OUTCOME_RECEIVED;
  ahead.instant = 41 * MS;
  h.in(buf, encodeOutcome(buf, 2, ahead, WIRE_VERSION_VT), 2);
  OutcomeReport at_clock = ahead;
  at_clock.instant = 0;
  h.in(buf, encodeOutcome(buf, 1, at_clock, WIRE_VERSION_VT), 1);
  h.core.flushTrace();
  std::string t = h.file.text();
  EXPECT_NE(t.find("\"vt\":41000,\"ev\":\"rx\",\"id\":9,\"from\":null,\"to\":2"), std::string::npos) << t;
  EXPECT_NE(t.find("\"vt\":1000,\"ev\":\"rx\",\"id\":9,\"from\":null,\"to\":1"), std::string::npos) << t;

  // Without a horizon the grant keeps its old length.
  Grant plain;
  plain.seq = 1;
  plain.instant = 5;
  size_t n = encodeGrant(buf, 1, plain);
  EXPECT_EQ(n, WIRE_HEADER + 12);
  ASSERT_TRUE(decodeGrant(buf, n, g));
  EXPECT_EQ(g.horizon, 0u);

  // A frame sent running ahead carries that instant after its payload.
  const std::vector<uint8_t> payload{1, 2, 3};
  TxFrame tx = frame(payload, 4, 50 * MS);
  tx.ahead = 49 * MS;
  TxFrame got;
  ASSERT_TRUE(decodeTx(buf, encodeTx(buf, 1, tx, WIRE_VERSION_VT), got));
  EXPECT_EQ(got.ahead, 49 * MS);
  EXPECT_EQ(std::vector<uint8_t>(got.data, got.data + got.len), payload);
  tx.ahead = 0;
  n = encodeTx(buf, 1, tx, WIRE_VERSION_VT);
  EXPECT_FALSE(decodeTx(buf, n + 3, got)) << "trailing bytes other than an instant";
}

TEST(HubCore, VirtualTimeGrantsDeliversInIdOrderAndResendsWhatWasLost) {
  HubCore::Options o;
  o.virtual_time = true;
  o.seed = 5;
  o.expect = 3;
  o.epoch = 1767225600;
  Hub h(o);

  h.hello(9); // version 1
  std::vector<Sent> refused = h.out.take();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].type(), WIRE_REFUSED);
  EXPECT_EQ(h.c.refused, 1u);

  uint64_t seeds[4] = {};
  for (uint32_t id : {3u, 1u, 2u}) {
    h.hello(id, WIRE_VERSION_VT);
    std::vector<Sent> w = h.out.take();
    ASSERT_EQ(w.size(), 1u);
    Welcome got;
    ASSERT_TRUE(decodeWelcome(w[0].bytes.data(), w[0].bytes.size(), got));
    EXPECT_EQ(got.now, 0u);
    EXPECT_EQ(got.epoch, 1767225600u);
    seeds[id] = got.chip_seed;
  }
  EXPECT_NE(seeds[1], seeds[2]);
  EXPECT_EQ(h.core.control("clock"), "clock 0\nok\n");

  // Station 1 has work at 1 ms; the others none.
  h.idle(1, 1, 0, 0, 1 * MS);
  h.idle(2, 1, 0, 0, VirtualClock::NO_WORK);
  h.idle(3, 1, 0, 0, VirtualClock::NO_WORK);
  h.core.tick();
  std::vector<Sent> grants = h.out.take();
  ASSERT_EQ(grants.size(), 1u);
  Grant g;
  ASSERT_TRUE(decodeGrant(grants[0].bytes.data(), grants[0].bytes.size(), g));
  EXPECT_EQ(grants[0].station(), 1u);
  EXPECT_EQ(g.seq, 1u);
  EXPECT_EQ(g.instant, 1 * MS);

  // Its frame, begun at its own instant past the clock's, goes out once every
  // station is idle again: RX in id order, each with the start instant and
  // the receiver's own next down-sequence.
  const std::vector<uint8_t> payload{0xAB};
  h.tx(1, payload, WIRE_VERSION_VT, 1, 1 * MS + 500);
  h.idle(1, 2, 1, 1, VirtualClock::NO_WORK);
  h.core.tick();
  std::vector<Sent> rx = h.out.take();
  ASSERT_EQ(rx.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    RxFrame f;
    ASSERT_TRUE(decodeRx(rx[i].bytes.data(), rx[i].bytes.size(), f));
    EXPECT_EQ(rx[i].station(), i + 2);
    EXPECT_EQ(f.seq, 1u);
    EXPECT_EQ(f.instant, 1 * MS + 500);
    EXPECT_EQ(f.tx_id, 1u);
  }
  EXPECT_EQ(h.core.control("idle 2"), "idle 2 no\nok\n");

  // Station 3 handled it; station 2 never got it and keeps reporting so.
  h.idle(3, 2, 0, 1, VirtualClock::NO_WORK);
  h.idle(2, 2, 0, 0, VirtualClock::NO_WORK);
  EXPECT_TRUE(h.out.take().empty()) << "still on its way, as far as the hub knows";
  g_now += 200 * MS;
  h.idle(2, 3, 0, 0, VirtualClock::NO_WORK);
  std::vector<Sent> again = h.out.take();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].type(), WIRE_SYNC);
  EXPECT_EQ(again[1].bytes, rx[0].bytes) << "the RX resent as it was";
  EXPECT_EQ(h.c.resends, 1u);

  // The trace is written when the instants close, with the instant on every line.
  const std::string format = "{\"t\":1766268000.500000,\"vt\":0,\"ev\":\"format\",\"version\":3,"
                             "\"detail\":\"compact\"}\n";
  EXPECT_EQ(h.file.text(), format) << "the format event only, written at the start";
  h.core.flushTrace();
  std::string t = h.file.text();
  EXPECT_EQ(t.rfind(format + "{\"t\":1766268000.500000,\"vt\":1500,\"ev\":\"tx\",\"id\":1,\"from\":1,", 0), 0u)
      << t;
}

} // namespace
