// The admin client against the real repeater (MyMesh) in one process: both
// over the engine tests' fake radios on one manual clock, frames carried
// between them by the test, so losses can be placed exactly.
#include <gtest/gtest.h>

#include <AdminSession.h>

#include <functional>
#include <string>
#include <vector>

#include "../repeater/RepeaterFixture.h"
#include "ClientFixture.h"

namespace {

// Drives a whole client session against the node. Each test builds a NodeLink, whose constructor
// seeds and starts the node and then gives the session its key. Session calls block without
// threads: while one waits it calls turn() on the link, which runs both loops, moves frames across
// and advances the shared clock. Tests then judge the JSON of the outcome and the frames recorded
// in from_node.
constexpr const char* PREFS = "{name:\"Hill\",pass:\"hunter2\",guest:\"visitor\",adv_int:0,f_adv_int:0}";

struct NodeLink : admin::Pump {
  // Members are built in this order: air and client hold on to the rig's clocks, and session takes
  // client, ts and cfg, so each must stay below what it uses.
  repeater_test::Rig rig;
  enginetest::SeededRNG rng{21};
  enginetest::FakeRadio air{rig.clock};
  StaticPoolPacketManager pool{32};
  SimpleMeshTables tables;
  admin::AdminMesh client{air, rig.clock, rng, rig.rtc, pool, tables};
  clienttest::CountingTimestamps ts;
  admin::SessionConfig cfg;
  admin::AdminSession session{client, rig.clock, *this, ts, cfg};
  // A frame the node sent that this returns true for is lost.
  std::function<bool(const mesh::Packet&)> lose;
  std::vector<mesh::Packet> from_node;
  size_t seen_c = 0, seen_n = 0;

  NodeLink() {
    rig.rtc.t = 1766000000;
    rig.radio.air.auto_complete = air.auto_complete = true;
    rig.seedPrefs(PREFS);
    rig.start();
    client.self_id = mesh::LocalIdentity(&rng);
    client.begin();
    admin::RepeaterInfo r;
    r.key = rig.node.self_id;
    session.setRepeater(r);
  }

  // seen is the index of the first frame not yet handled. A frame with a later one behind it has
  // ended, so only the newest must wait for isSendComplete(): with three frames sent and seen at
  // 1, frame 1 crosses at once and frame 2 may wait.
  void carry(enginetest::FakeRadio& from, size_t& seen, enginetest::FakeRadio& to, bool node_side) {
    while (seen < from.sent.size() && (seen + 1 < from.sent.size() || from.isSendComplete())) {
      const auto& f = from.sent[seen++];
      mesh::Packet p;
      if (!p.readFrom(f.data(), (uint8_t)f.size())) continue;
      if (node_side) {
        // Recorded before lose is asked, so count() includes frames that never reached the client.
        from_node.push_back(p);
        if (lose && lose(p)) continue;
      }
      to.inject(f);
    }
  }

  void turn(unsigned long max_wait_ms) override {
    client.loop();
    rig.node.loop();
    carry(air, seen_c, rig.radio.air, false);
    carry(rig.radio.air, seen_n, air, true);
    // Moves at least 1 ms even for a wait of 0, otherwise a waiting session would never reach its
    // timeout.
    rig.clock.advance(max_wait_ms < 5 ? 1 : 5);
  }

  int count(uint8_t type) const {
    int n = 0;
    for (const auto& p : from_node) n += p.getPayloadType() == type;
    return n;
  }
};

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

} // namespace

TEST(AdminClientWithNode, LoginRequestsAndCommand) {
  NodeLink link;
  admin::Outcome login = link.session.login("hunter2");
  ASSERT_TRUE(login.ok()) << login.error;
  EXPECT_TRUE(contains(login.json, "\"admin\":true,\"permissions\":3")) << login.json;

  admin::Outcome st = link.session.status();
  ASSERT_TRUE(st.ok()) << st.error;
  EXPECT_TRUE(contains(st.json, "\"route\":\"direct\"")) << st.json;
  EXPECT_TRUE(contains(st.json, "\"batt_milli_volts\":")) << st.json;

  admin::Outcome owner = link.session.owner();
  ASSERT_TRUE(owner.ok()) << owner.error;
  EXPECT_TRUE(contains(owner.json, "\"name\":\"Hill\",\"owner\":\"\"")) << owner.json;

  admin::Outcome cmd = link.session.command("get name");
  ASSERT_TRUE(cmd.ok()) << cmd.error;
  EXPECT_TRUE(contains(cmd.json, "\"result\":\"replied\",\"reply\":\"> Hill\"")) << cmd.json;
}

TEST(AdminClientWithNode, RetriedCommandRunsOnceAndIsReportedAsReplyLost) {
  NodeLink link;
  ASSERT_TRUE(link.session.login("hunter2").ok());
  int acks = 0, texts = 0;
  // Drops the login's frames, so the counts below cover the command alone.
  link.from_node.clear();
  link.lose = [&](const mesh::Packet& p) {
    // The counter rises with each frame and equals 1 only once, so just the first acknowledgement
    // is lost; texts work the same way.
    if (p.getPayloadType() == PAYLOAD_ACK) return ++acks == 1;
    if (p.getPayloadType() == PAYLOAD_TEXT) return ++texts == 1;
    return false;
  };
  admin::Outcome o = link.session.command("set name Ridge");
  ASSERT_TRUE(o.ok()) << o.error;
  EXPECT_TRUE(contains(o.json, "\"attempts\":2")) << o.json;
  EXPECT_TRUE(contains(o.json, "\"result\":\"acknowledged, reply lost\"")) << o.json;
  // Acknowledged twice, replied once: the retry did not run again.
  EXPECT_EQ(2, link.count(PAYLOAD_ACK));
  EXPECT_EQ(1, link.count(PAYLOAD_TEXT));
  EXPECT_EQ("> Ridge", link.rig.run("get name"));
}

TEST(AdminClientWithNode, WrongPasswordGetsNoAnswer) {
  NodeLink link;
  link.cfg.timeout_ms = 10000;
  admin::AdminSession s(link.client, link.rig.clock, link, link.ts, link.cfg);
  admin::RepeaterInfo r;
  r.key = link.rig.node.self_id;
  s.setRepeater(r);
  EXPECT_EQ(admin::EXIT_TIMEOUT, s.login("hunter3").status);
  // An answer to a flooded login can travel inside a path return, so both types must be absent.
  EXPECT_EQ(0, link.count(PAYLOAD_RESPONSE) + link.count(PAYLOAD_PATH));
}
