// The main loop's power-saving step on the real repeater, with the
// framework's time source replaced and a board that records its sleeps.
#include <gtest/gtest.h>

#include <Portduino.h>
#include <SimpleMeshTables.h>
#include <target.h>

#include <vector>

#include "ArduinoServices.h"
#include "MyMesh.h"
#include "PowerSaving.h"

namespace {

class SleepRecorder : public QuorvelBoard {
public:
  std::vector<uint32_t> sleeps;
  void sleep(uint32_t secs) override { sleeps.push_back(secs); }
};

class PowerSaving : public testing::Test {
protected:
  PowerSaving() { portduino::setTimeSource(&time); } // millis() starts at 0
  ~PowerSaving() override { portduino::setTimeSource(nullptr); }

  // Runs the step once per listed uptime (ms), as successive loop turns.
  void turnsAt(std::initializer_list<unsigned long> uptimes) {
    for (unsigned long at : uptimes) {
      time.advanceMillis(at - millis());
      powerSavingStep(node, board);
    }
  }

  portduino::ManualTime time;
  SleepRecorder board;
  ArduinoMillis clock;
  StdRNG rng;
  SimpleMeshTables tables;
  MyMesh node{board, radio_driver, clock, rng, rtc_clock, tables};
};

TEST_F(PowerSaving, SleepsThirtySecondsOnEveryTurnAfterTwoMinutes) {
  node.getNodePrefs()->powersaving_enabled = 1;
  turnsAt({0, 60000, 119999});
  EXPECT_TRUE(board.sleeps.empty());
  turnsAt({120001, 120002, 150000});
  EXPECT_EQ(board.sleeps, (std::vector<uint32_t>{30, 30, 30}));
}

TEST_F(PowerSaving, TheLimitIsADueTimeOfTheIdleWait) {
  node.getNodePrefs()->powersaving_enabled = 1;
  turnsAt({118000});
  unsigned long wait = node.millisUntilDue(5000);
  EXPECT_GE(wait, 2000u);
  EXPECT_LE(wait, 2001u); // "passed" may mean strictly after the limit
}

TEST_F(PowerSaving, OffOrWithQueuedPacketsNoSleep) {
  turnsAt({130000});
  EXPECT_TRUE(board.sleeps.empty()) << "power saving off";

  node.getNodePrefs()->powersaving_enabled = 1;
  mesh::Packet* pkt = node.obtainNewPacket();
  ASSERT_NE(pkt, nullptr);
  pkt->header = 0x3C | 0x01; // a raw flood, queued for a minute ahead
  pkt->payload_len = 1;
  node.sendPacket(pkt, 1, 60000);
  ASSERT_TRUE(node.hasPendingWork());
  turnsAt({131000, 140000});
  EXPECT_TRUE(board.sleeps.empty()) << "packet queued";
}

} // namespace
