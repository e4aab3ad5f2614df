// The admin client's conversations with a stand-in repeater over a fake air.
#include <gtest/gtest.h>

#include <algorithm>

#include "ClientFixture.h"

using namespace clienttest;
using admin::AdminSession;
using admin::EXIT_OK;
using admin::EXIT_REFUSED;
using admin::EXIT_TIMEOUT;

namespace {

// Each test gets its own fake link and a session already pointed at that link's repeater, so no
// login, path or loss rule carries over from one test to the next.
struct SessionTest : ::testing::Test {
  Link link;
  // Members are built in declaration order, and the session is built from parts of link, so link
  // has to stay declared above it.
  AdminSession s{link.client, link.clock, link, link.ts, link.cfg};
  SessionTest() { s.setRepeater(link.info()); }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

} // namespace

TEST_F(SessionTest, FloodLoginLearnsAPathAndTheRequestThatFollowsGoesDirect) {
  admin::Outcome login = s.login("hunter2");
  ASSERT_TRUE(login.ok()) << login.error;
  EXPECT_TRUE(contains(login.json, "\"action\":\"login\"")) << login.json;
  EXPECT_TRUE(contains(login.json, "\"admin\":true,\"permissions\":3,\"role\":\"admin\"")) << login.json;
  EXPECT_TRUE(contains(login.json, "\"route\":\"flood\"")) << login.json;
  EXPECT_TRUE(s.repeater().out_path.known());
  // The repeater has stored a client record whose key starts with our first key byte, so the login
  // reached it under our identity.
  EXPECT_EQ(link.client.self_id.pub_key[0], link.repeater.client.pub_key[0]);

  admin::Outcome st = s.status();
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_TRUE(contains(st.json, "\"batt_milli_volts\":4200")) << st.json;
  EXPECT_TRUE(contains(st.json, "\"route\":\"direct\"")) << st.json;
  // The client returned its own path before asking: the repeater answered direct.
  EXPECT_EQ(0, link.repeater.out_path_len);
  // from_client keeps what the client sent in sending order, so back() is the status request and
  // not the path return that went out before it.
  const mesh::Packet& req = link.from_client.back();
  EXPECT_EQ(ROUTE_DIRECT, req.getRouteType());
  EXPECT_EQ(PAYLOAD_REQUEST, req.getPayloadType());
}

// A login over a known path tries direct first and then floods. The session must accept the late
// direct answer and still stay around for the path that the flood retry brings, or the repeater is
// left without a route to us.
TEST_F(SessionTest, LateDirectLoginAnswerStillWaitsForTheFloodRetrysPathBeforeTheEnd) {
  auto end_run = [&] {
    s.flush(5000);
    for (int i = 0; i < 100; i++) link.turn(5); // what went out crosses the air
  };
  ASSERT_TRUE(s.login("hunter2").ok());
  end_run();
  ASSERT_TRUE(s.repeater().out_path.known());
  // 0xFF is the repeater's mark for an unknown path. It must be gone here, or the last check of
  // this test would not show that the path was learned again.
  ASSERT_NE(0xFF, link.repeater.out_path_len);

  // The direct attempt is answered after its wait, while the flood retry
  // (which makes the repeater forget our path) is on its way.
  link.repeater.login_delay = (s.attemptWaitMs(false) + s.attemptWaitMs(true)) / 2;
  // Packets of the first login are already in the log; before is the index of the second login's
  // direct attempt and before + 1 that of its flood retry.
  size_t before = link.from_client.size();
  admin::Outcome again = s.login("hunter2");
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_TRUE(contains(again.json, "\"route\":\"direct\"")) << again.json;
  ASSERT_GE(link.from_client.size(), before + 2);
  EXPECT_EQ(ROUTE_FLOOD, link.from_client[before + 1].getRouteType());

  end_run();
  // The flood retry wiped the path at the repeater, so a known length here means the client
  // returned its path once more during end_run.
  EXPECT_NE(0xFF, link.repeater.out_path_len);
}

// A repeater that gets a wrong password stays silent, so the session can only report a timeout and
// name the password as a possible cause. Time is read from the link's fake clock, with 10 ms
// allowed for the last step.
TEST_F(SessionTest, WrongPasswordTimesOutOnTheMeshClock) {
  unsigned long start = link.clock.now;
  admin::Outcome o = s.login("wrong");
  EXPECT_EQ(EXIT_TIMEOUT, o.status);
  EXPECT_TRUE(contains(o.error, "wrong password")) << o.error;
  EXPECT_TRUE(o.json.empty());
  EXPECT_LE(link.clock.now - start, link.cfg.timeout_ms + 10);
  EXPECT_FALSE(s.loggedIn());
}

TEST_F(SessionTest, LoginGoesOnUntilItsTimeoutWithRandomPauses) {
  // Every answer lost: the attempts go on to the deadline, not just twice.
  std::vector<unsigned long> sent_at;
  // The hook sees packets of both directions: it notes when each login request leaves, lets it
  // through, and drops whatever the repeater sends.
  link.lose = [&](bool from_repeater, const mesh::Packet& p) {
    if (!from_repeater && p.getPayloadType() == PAYLOAD_ANON_REQUEST) sent_at.push_back(link.clock.now);
    return from_repeater;
  };
  unsigned long start = link.clock.now;
  EXPECT_EQ(EXIT_TIMEOUT, s.login("hunter2").status);
  unsigned long wait = s.attemptWaitMs(true);
  ASSERT_GE(sent_at.size(), 4u);
  // The longest pause is one and a half waits plus 20 ms of slack. If the last attempt plus that
  // pause ended before the deadline, another attempt should have been made.
  EXPECT_GT(sent_at.back() + wait * 3 / 2 + 20, start + link.cfg.timeout_ms);
  std::vector<unsigned long> gaps;
  for (size_t i = 1; i < sent_at.size(); i++) {
    unsigned long gap = sent_at[i] - sent_at[i - 1];
    // With a wait of 1000 ms, for example, each gap has to lie between 1000 and 1520 ms.
    EXPECT_GE(gap, wait);
    EXPECT_LE(gap, wait * 3 / 2 + 20);
    gaps.push_back(gap);
  }
  // Equal extremes would mean a fixed pause. At least four attempts are asserted above, so there
  // are three or more gaps to compare.
  EXPECT_NE(*std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()));
}

TEST_F(SessionTest, LoginAnsweredAtTheFourthAttempt) {
  int answers = 0;
  link.lose = [&](bool from_repeater, const mesh::Packet& p) {
    // The && stops early for other packets, so the counter moves only on the repeater's path
    // packets. Answers 1 to 3 are lost and the fourth passes, which leaves the counter at exactly
    // 4.
    return from_repeater && p.getPayloadType() == PAYLOAD_PATH && ++answers <= 3;
  };
  admin::Outcome o = s.login("hunter2");
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_EQ(4, answers);
  EXPECT_TRUE(s.loggedIn());
}

TEST_F(SessionTest, GuestIsRefusedAdminActionsWithoutAsking) {
  ASSERT_TRUE(s.login("guest").ok());
  EXPECT_FALSE(s.isAdmin());
  // The count is taken after the login; if it stays the same, both refusals were decided in the
  // client without a packet going out.
  size_t sent = link.from_client.size();
  EXPECT_EQ(EXIT_REFUSED, s.acl().status);
  EXPECT_EQ(EXIT_REFUSED, s.command("ver").status);
  EXPECT_EQ(sent, link.from_client.size());
}

TEST_F(SessionTest, CommandIsAcknowledgedAndReplied) {
  ASSERT_TRUE(s.login("hunter2").ok());
  admin::Outcome o = s.command("get name");
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_TRUE(contains(o.json, "\"command\":\"get name\"")) << o.json;
  EXPECT_TRUE(contains(o.json, "\"attempts\":1")) << o.json;
  EXPECT_TRUE(contains(o.json, "\"result\":\"replied\",\"reply\":\"OK\"")) << o.json;
  // Comparing the whole list shows that the command arrived unchanged and ran once.
  EXPECT_EQ(std::vector<std::string>{"get name"}, link.repeater.commands_run);
}

TEST_F(SessionTest, LostAckMeansARetryWithTheSameTimestampAndNoSecondRun) {
  ASSERT_TRUE(s.login("hunter2").ok());
  int acks = 0, texts = 0;
  link.lose = [&](bool from_repeater, const mesh::Packet& p) {
    if (!from_repeater) return false;
    // The first acknowledgement and the reply of the first run are lost.
    if (p.getPayloadType() == PAYLOAD_ACK) return ++acks == 1;
    // A reply may travel as a plain text packet or inside a path packet, so both share one counter
    // and only the first of either kind is lost.
    if (p.getPayloadType() == PAYLOAD_TEXT || p.getPayloadType() == PAYLOAD_PATH) return ++texts == 1;
    return false;
  };
  size_t before = link.from_client.size();
  admin::Outcome o = s.command("set name X");
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_TRUE(contains(o.json, "\"attempts\":2")) << o.json;
  // The repeater acknowledges the second copy but does not run it, so no second reply comes. The
  // session must report that the command arrived instead of calling it a timeout.
  EXPECT_TRUE(contains(o.json, "\"result\":\"acknowledged, reply lost\"")) << o.json;
  EXPECT_EQ(1u, link.repeater.commands_run.size());
  EXPECT_EQ(2, link.repeater.texts_heard);

  // Both copies carry one timestamp; the attempt number went up.
  std::vector<std::vector<uint8_t>> texts_sent;
  for (size_t i = before; i < link.from_client.size(); i++) {
    const mesh::Packet& p = link.from_client[i];
    if (p.getPayloadType() != PAYLOAD_TEXT) continue;
    uint8_t plain[184];
    // The first two payload bytes are the receiver's and sender's hashes, which are not encrypted;
    // MAC and cipher text follow.
    int n = mesh::Utils::MACThenDecrypt(link.repeater.secret, plain, &p.payload[2], p.payload_len - 2);
    // Four timestamp bytes and the attempt byte come first, so a text with any content decrypts to
    // more than 5 bytes.
    ASSERT_GT(n, 5);
    texts_sent.emplace_back(plain, plain + n);
  }
  ASSERT_EQ(2u, texts_sent.size());
  // The unchanged timestamp is what lets the repeater recognise the second copy as a repeat.
  EXPECT_EQ(readLE32(texts_sent[0].data()), readLE32(texts_sent[1].data()));
  EXPECT_EQ(0, texts_sent[0][4]);
  EXPECT_EQ(1, texts_sent[1][4]);
}

TEST_F(SessionTest, CommandWithNoAckAtAllGivesUpAfterFourAttempts) {
  ASSERT_TRUE(s.login("hunter2").ok());
  link.lose = [](bool from_repeater, const mesh::Packet&) { return from_repeater; };
  admin::Outcome o = s.command("ver");
  EXPECT_EQ(EXIT_TIMEOUT, o.status);
  EXPECT_TRUE(contains(o.error, "4 attempts")) << o.error;
  EXPECT_EQ(1u, link.repeater.commands_run.size()); // the retries were not run again
}

TEST_F(SessionTest, AnonymousQueryGoesDirectBackAlongTheAdvertPathWithTheReturnRoute) {
  admin::RepeaterInfo r = link.info();
  const uint8_t advert_path[] = {0xA1, 0xB2};
  // 0x02 stands for two hashes of one byte each. The advert came to us by way of A1 and then B2,
  // so a packet going back must pass B2 first.
  r.advert_path.set(0x02, advert_path); // repeater -> A1 -> B2 -> us
  s.setRepeater(r);
  link.lose = [](bool, const mesh::Packet&) { return true; }; // nobody relays in this test
  admin::Outcome o = s.anonQuery(ANON_CLOCK);
  EXPECT_EQ(EXIT_TIMEOUT, o.status);
  EXPECT_TRUE(contains(o.error, "direct route")) << o.error;

  const mesh::Packet& q = link.from_client.back();
  ASSERT_EQ(PAYLOAD_ANON_REQUEST, q.getPayloadType());
  EXPECT_EQ(ROUTE_DIRECT, q.getRouteType());
  ASSERT_EQ(2, q.path_len);
  EXPECT_EQ(0xB2, q.path[0]);
  EXPECT_EQ(0xA1, q.path[1]);
  uint8_t plain[184];
  // Here 33 bytes stand before the encrypted part, unlike the two of a text message.
  int n = mesh::Utils::MACThenDecrypt(link.client.secret(), plain, &q.payload[33], q.payload_len - 33);
  // Four bytes of timestamp, one of query type, one of path length and two of path make 8. The
  // path inside keeps the advert's order, because the answer travels from the repeater to us.
  ASSERT_GE(n, 8);
  EXPECT_EQ(ANON_CLOCK, plain[4]);
  EXPECT_EQ(0x02, plain[5]);
  EXPECT_EQ(0xA1, plain[6]);
  EXPECT_EQ(0xB2, plain[7]);
}

TEST_F(SessionTest, AnonymousClockFromADirectNeighbour) {
  admin::Outcome o = s.anonQuery(ANON_CLOCK);
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_TRUE(contains(o.json, "\"action\":\"clock\"")) << o.json;
  EXPECT_TRUE(contains(o.json, "\"clock\":1766000123,\"flags\":128,\"forwarding\":false")) << o.json;
  ASSERT_EQ(1u, link.repeater.queries.size());
  // Byte 5 is the path-length byte; 0 tells the repeater that no relay lies between it and the
  // client.
  EXPECT_EQ(0, link.repeater.queries[0][5]); // answer along the empty path
}
