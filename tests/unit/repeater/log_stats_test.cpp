// The packet log file and the three statistics texts.
#include <gtest/gtest.h>

#include "RepeaterFixture.h"

using namespace repeater_test;
using enginetest::hdr;
using enginetest::makePacket;

namespace {

// The fake clock's wall time, 1766000000, as the log writes it.
const std::string STAMP = "19:33:20 - 17/12/2025 U";

struct LogRig : Rig {
  LogRig() {
    start();
    radio.air.auto_complete = true;
    phy.rssi = -90.6f;
  }
  std::string log() { return root.read("/packet_log"); }
  bool logExists() { return root.hostExists("/packet_log"); }
  // A flood advert from a new node, heard at 7.75 dB.
  void hearFloodAdvert() {
    mesh::LocalIdentity other(&rng);
    radio.air.inject(makeAdvert(other, 1000, appData(ADV_TYPE_CHAT), ROUTE_FLOOD), 7.75f);
    step(1);
  }
};

} // namespace

TEST(RepeaterPacketLog, LinesForReceivedSentAndFailedPackets) {
  LogRig rig;
  rig.hearFloodAdvert();
  rig.node.dropOutbound(); // its relay would log later
  EXPECT_FALSE(rig.logExists()); // logging is off at start

  EXPECT_EQ("   logging on", rig.run("log start"));
  rig.radio.air.score = 0.7531f;
  rig.hearFloodAdvert(); // 103 bytes: header, path length, 101 bytes of advert
  EXPECT_EQ(STAMP + ": RX, len=103 (type=4, route=F, payload_len=101) SNR=7 RSSI=-90 score=753\n", rig.log());

  // Its relay, once on air.
  for (int i = 0; i < 10; i++) rig.step(500);
  std::string relay = STAMP + ": TX, len=104 (type=4, route=F, payload_len=101)\n";
  EXPECT_NE(std::string::npos, rig.log().find(relay)) << rig.log();

  // A direct text names its source and destination hashes, source first.
  EXPECT_EQ("   log erased", rig.run("log erase"));
  EXPECT_FALSE(rig.logExists());
  rig.radio.air.inject(makePacket(hdr(ROUTE_DIRECT, PAYLOAD_TEXT), 0, {}, std::vector<uint8_t>{0xAB, 0x0C, 1, 2, 3}));
  rig.step(1);
  EXPECT_EQ(STAMP + ": RX, len=7 (type=2, route=D, payload_len=5) SNR=0 RSSI=-90 score=753 [0C -> AB]\n",
            rig.log());

  rig.radio.air.start_ok = false;
  rig.run("advert.zerohop");
  rig.step(1501);
  rig.step(1);
  std::string log = rig.log();
  EXPECT_NE(std::string::npos, log.find(STAMP + ": TX FAIL!, len=")) << log;
  EXPECT_NE(std::string::npos, log.find("(type=4, route=D, payload_len=")) << log;

  EXPECT_EQ("   logging off", rig.run("log stop"));
  size_t size = rig.log().size();
  rig.hearFloodAdvert();
  EXPECT_EQ(size, rig.log().size());
}

TEST(RepeaterPacketLog, DumpPrintsTheFileOnTheConsole) {
  LogRig rig;
  rig.root.write("/packet_log", "line one\nline two\n");
  testing::internal::CaptureStdout();
  std::string reply = rig.run("log");
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ("   EOF", reply);
  EXPECT_EQ("line one\nline two\n", printed);

  rig.run("log erase");
  testing::internal::CaptureStdout();
  EXPECT_EQ("   EOF", rig.run("log"));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(RepeaterStats, TextsReportTheTraffic) {
  LogRig rig;
  rig.radio.air.air_per_byte = 20; // long enough air times to count in seconds
  rig.radio.setNoiseFloor(-105);
  rig.radio.setCounters(5, 3, 1);
  rig.hearFloodAdvert();                                           // received flood, relayed
  rig.radio.air.inject(makePacket(hdr(ROUTE_DIRECT, PAYLOAD_TEXT), 0, {}, {1, 2, 3, 4}));
  rig.step(1);                                                     // received direct
  for (int i = 0; i < 10; i++) rig.step(1000);

  EXPECT_EQ("{\"battery_mv\":4200,\"uptime_secs\":" + std::to_string(rig.clock.now / 1000) +
                ",\"errors\":0,\"queue_len\":0}",
            rig.run("stats-core"));
  // Relay: 104 bytes on air, measured as a whole number of 1000 ms steps;
  // received: 103 and 6 bytes at 20 ms each.
  std::string tx_secs = std::to_string(rig.node.getTotalAirTime() / 1000);
  EXPECT_LE(2080u, rig.node.getTotalAirTime());
  EXPECT_EQ("{\"noise_floor\":-105,\"last_rssi\":-90,\"last_snr\":0.00,\"tx_air_secs\":" + tx_secs +
                ",\"rx_air_secs\":2}",
            rig.run("stats-radio"));
  EXPECT_EQ("{\"recv\":5,\"sent\":3,\"flood_tx\":1,\"direct_tx\":0,\"flood_rx\":1,\"direct_rx\":1,\"recv_errors\":1}",
            rig.run("stats-packets"));
  EXPECT_EQ("Unknown command", rig.run("stats-core", 1234)); // console only

  // Clearing: counters, error flags and duplicates; not the air times.
  mesh::LocalIdentity other(&rig.rng);
  mesh::Packet dup = makeAdvert(other, 77, appData(ADV_TYPE_CHAT), ROUTE_FLOOD, 2);
  rig.node.receive(dup);
  rig.node.receive(dup);
  EXPECT_EQ(1u, rig.tables.getNumFloodDups());
  EXPECT_EQ("(OK - stats reset)", rig.run("clear stats"));
  EXPECT_EQ("{\"recv\":0,\"sent\":0,\"flood_tx\":0,\"direct_tx\":0,\"flood_rx\":0,\"direct_rx\":0,\"recv_errors\":0}",
            rig.run("stats-packets"));
  EXPECT_EQ(0u, rig.tables.getNumFloodDups());
  EXPECT_NE(std::string::npos, rig.run("stats-radio").find("\"tx_air_secs\":" + tx_secs));
}
