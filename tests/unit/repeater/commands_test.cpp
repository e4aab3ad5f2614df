// The node's command front end (region-load lines, the reply tag,
// "setperm", "get acl", "discover.neighbors") and the interpreter callbacks
// that reach the node's state.
#include <IdentityStore.h>
#include <Utils.h>

#include <gtest/gtest.h>

#include "RepeaterFixture.h"

using namespace repeater_test;

namespace {

// Drives a started node through `rig.run`, which hands it one text line and returns the reply,
// then checks both the reply and what changed in the node: its access list, region map, default
// scope, outbound queue and files. Each test builds its own rig, so nothing carries over between
// tests, but inside a test the lines build on each other. The optional second argument of `run`
// matters: with a nonzero value, `get acl` prints nothing on the console and `erase` is an unknown
// command.
struct CommandRig : Rig {
  CommandRig() { start(); }
  std::string hexKey(const mesh::Identity& id) {
    // 32 key bytes give 64 hex digits, plus one byte for the terminator.
    char hex[65];
    mesh::Utils::toHex(hex, id.pub_key, 32);
    return hex;
  }
};

} // namespace

TEST(RepeaterCommands, ReplyTag) {
  CommandRig rig;
  EXPECT_EQ("ab|v1.17.1 (Build: 14 Aug 2026)", rig.run("ab|ver"));
  // Spaces before the tag are skipped and do not come back in the reply.
  EXPECT_EQ("x1|v1.17.1 (Build: 14 Aug 2026)", rig.run("   x1|ver"));
  EXPECT_EQ("Unknown command", rig.run("ab|v")); // tag and one character: no tag
  EXPECT_EQ("zz|", rig.run("zz|log erase x").substr(0, 3));

  // A reply that fills the buffer loses its end, not the tag or the terminator.
  for (int i = 0; i < 10; i++) rig.run("region put region-with-a-long-name-" + std::to_string(i));
  // Ten names of 25 characters are 250 characters, more than a reply holds, so the listing is
  // certain to be cut.
  std::string full = rig.run("region");
  ASSERT_EQ(159u, full.size());
  std::string tagged = rig.run("ab|region");
  // The three characters of the tag come out of the same 159, which leaves 156 for the listing.
  EXPECT_EQ("ab|" + full.substr(0, 156), tagged);
}

TEST(RepeaterCommands, SetPermAndTheDeferredSave) {
  CommandRig rig;
  mesh::LocalIdentity client(&rig.rng);
  std::string key = rig.hexKey(client);

  EXPECT_EQ("Err - bad params", rig.run("setperm " + key));
  EXPECT_EQ("Err - bad pubkey", rig.run("setperm " + key.substr(0, 63) + " 3"));
  // 66 digits make 33 bytes, one more than a key; the line before has an odd number of digits.
  EXPECT_EQ("Err - bad pubkey", rig.run("setperm " + key + "00 3"));
  EXPECT_EQ("Err - invalid params", rig.run("setperm " + key.substr(0, 8) + " 3")); // a role needs the whole key
  // A refused command must not schedule a save.
  EXPECT_EQ(0u, rig.node.dirty_contacts_expiry);

  EXPECT_EQ("OK", rig.run("setperm " + key + " 3"));
  ASSERT_EQ(1, rig.node.acl.getNumClients());
  EXPECT_TRUE(rig.node.acl.getClientByIdx(0)->isAdmin());
  EXPECT_EQ(rig.clock.now + 5000, rig.node.dirty_contacts_expiry);
  // The save waits until the clock is past the expiry: at exactly 5000 ms there is still no file,
  // and one millisecond later there is.
  rig.step(5000);
  EXPECT_FALSE(rig.root.hostExists("/s_contacts"));
  rig.step(1);
  EXPECT_EQ(136u, rig.root.read("/s_contacts").size());
  // Zero means that no save is pending.
  EXPECT_EQ(0u, rig.node.dirty_contacts_expiry);

  // Role 0 removes by prefix.
  EXPECT_EQ("Err - invalid params", rig.run("setperm 00000000 0"));
  EXPECT_EQ("OK", rig.run("setperm " + key.substr(0, 8) + " 0"));
  EXPECT_EQ(0, rig.node.acl.getNumClients());
  rig.step(5001);
  EXPECT_EQ(0u, rig.root.read("/s_contacts").size());
}

TEST(RepeaterCommands, GetAclPrintsOnTheConsoleOnly) {
  CommandRig rig;
  mesh::LocalIdentity a(&rig.rng), b(&rig.rng);
  rig.run("setperm " + rig.hexKey(a) + " 3");
  rig.run("setperm " + rig.hexKey(b) + " 1");
  testing::internal::CaptureStdout();
  EXPECT_EQ("", rig.run("get acl"));
  // One line per client, in the order they were added: the role as two hex digits, then the whole
  // key.
  EXPECT_EQ("ACL:\r\n03 " + rig.hexKey(a) + "\r\n01 " + rig.hexKey(b) + "\r\n",
            testing::internal::GetCapturedStdout());

  testing::internal::CaptureStdout();
  std::string remote = rig.run("get acl", 1234); // goes on to the configuration keys
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  EXPECT_NE("", remote);
}

TEST(RepeaterCommands, DiscoverNeighborsTakesNoOptions) {
  CommandRig rig;
  EXPECT_EQ("Err - discover.neighbors has no options", rig.run("discover.neighbors now"));
  EXPECT_TRUE(rig.node.outbound().empty());
  // Trailing spaces do not count as an option.
  EXPECT_EQ("OK - Discover sent", rig.run("discover.neighbors   "));
  ASSERT_EQ(1u, rig.node.outbound().size());
  EXPECT_EQ(PAYLOAD_CONTROL, rig.node.outbound()[0]->getPayloadType());
}

TEST(RepeaterCommands, RegionLoadTakesEveryLineUntilABlankOne) {
  CommandRig rig;
  EXPECT_EQ("", rig.run("region load"));
  // The trailing F lets the region relay floods, so its flags end up 0; "de" comes without it and
  // gets REGION_DENY_FLOOD.
  EXPECT_EQ("", rig.run(" eu F"));
  EXPECT_EQ("", rig.run("  de"));
  EXPECT_EQ("", rig.run("ver")); // a load line too (indent 0: ignored)
  // The lines gather apart from the live map, which changes only when the blank line ends the
  // load.
  EXPECT_EQ(0, rig.node.region_map.getCount());
  EXPECT_EQ("OK - loaded 2 regions", rig.run("   "));
  ASSERT_NE(nullptr, rig.node.region_map.findByName("de"));
  EXPECT_EQ(REGION_DENY_FLOOD, rig.node.region_map.findByName("de")->flags);
  EXPECT_EQ(0, rig.node.region_map.findByName("eu")->flags);
  // The same word that was swallowed during the load is a command again.
  EXPECT_EQ("v1.17.1 (Build: 14 Aug 2026)", rig.run("ver"));
}

TEST(RepeaterCommands, DefaultRegionScope) {
  CommandRig rig;
  EXPECT_TRUE(rig.node.default_scope.isNull());
  rig.run("region default eu");
  TransportKey eu;
  rig.node.region_map.getTransportKeysFor(*rig.node.region_map.findByName("eu"), &eu, 1);
  EXPECT_EQ(0, memcmp(eu.key, rig.node.default_scope.key, 16));

  // A region without a key leaves no scope, not the previous one.
  rig.run("region default $private");
  EXPECT_TRUE(rig.node.default_scope.isNull());
  // Sets a real scope first, so that the null check below proves the clearing and not the state
  // left by the keyless region.
  rig.run("region default eu");
  rig.run("region default <null>");
  EXPECT_TRUE(rig.node.default_scope.isNull());

  // Loaded at start from the saved table.
  rig.run("region default eu");
  // A second node on the same file system stands in for a reboot; it has to get the scope from
  // what the first one saved.
  TestableMesh restarted{rig.board, rig.radio, rig.clock, rig.rng, rig.rtc, rig.tables};
  restarted.self_id = rig.node.self_id;
  restarted.begin(&rig.root.fs);
  EXPECT_EQ(0, memcmp(eu.key, restarted.default_scope.key, 16));
}

TEST(RepeaterCommands, CallbacksThatReachTheNode) {
  CommandRig rig;
  EXPECT_EQ("OK - Advert sent", rig.run("advert"));
  ASSERT_EQ(1u, rig.node.outbound().size());
  EXPECT_EQ(ROUTE_FLOOD, rig.node.outbound()[0]->getRouteType());
  // Empties the queue so the advert does not linger into the later steps.
  rig.node.dropOutbound();

  rig.run("set tx 10");
  EXPECT_EQ(10, rig.phy.output_power);

  // A new identity is stored, the running one kept.
  mesh::LocalIdentity fresh(&rig.rng);
  rig.node.saveIdentity(fresh);
  IdentityStore store(rig.root.fs, "/identity");
  mesh::LocalIdentity loaded;
  ASSERT_TRUE(store.load("_main", loaded));
  EXPECT_TRUE(loaded.matches(fresh));
  EXPECT_FALSE(rig.node.self_id.matches(fresh));

  rig.root.write("/some/file", "x");
  EXPECT_EQ("File system erase: OK", rig.run("erase"));
  EXPECT_FALSE(rig.root.hostExists("/some/file"));
  EXPECT_EQ("Unknown command", rig.run("erase", 99));
}
