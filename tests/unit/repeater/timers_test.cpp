// Start-up, adverts, temporary radio settings, the simple policy hooks and
// the running-time count, on the manual clock.
#include <gtest/gtest.h>

#include "RepeaterFixture.h"

using namespace repeater_test;

namespace {

bool isAdvert(const mesh::Packet* p) { return p->getPayloadType() == PAYLOAD_ADVERT; }

} // namespace

TEST(RepeaterStart, AppliesRadioPreferencesAndArmsAdvertTimers) {
  Rig rig;
  rig.start();
  ASSERT_EQ(1u, rig.radio.params.size());
  EXPECT_FLOAT_EQ(869.618f, rig.radio.params[0].freq);
  EXPECT_FLOAT_EQ(62.5f, rig.radio.params[0].bw);
  EXPECT_EQ(8, rig.radio.params[0].sf);
  EXPECT_EQ(5, rig.radio.params[0].cr);
  EXPECT_EQ(22, rig.phy.output_power);
  EXPECT_EQ(std::vector<bool>{true}, rig.radio.boosted);
  EXPECT_TRUE(rig.board.lna);
  EXPECT_FALSE(rig.board.pa);
  // Due times are absolute clock values: start-up time plus the interval, here 120000 ms for the
  // local advert and 47 hours for the flood advert.
  EXPECT_EQ(rig.clock.now + 120000, rig.node.next_local_advert);
  EXPECT_EQ(rig.clock.now + 47ul * 3600000, rig.node.next_flood_advert);
  // Armed advert timers do not count as pending work.
  EXPECT_FALSE(rig.node.hasPendingWork());
}

TEST(RepeaterAdverts, ZeroHopAdvertEveryIntervalAndReArmed) {
  Rig rig;
  rig.start();
  // A timer fires once the clock is strictly past its due time, so landing exactly on it sends
  // nothing and one more millisecond does.
  rig.step(120000); // due, not yet passed
  EXPECT_TRUE(rig.node.outbound().empty());
  rig.step(1);
  auto out = rig.node.outbound();
  ASSERT_EQ(1u, out.size());
  EXPECT_TRUE(isAdvert(out[0]));
  EXPECT_EQ(ROUTE_DIRECT, out[0]->getRouteType());
  EXPECT_EQ(0, out[0]->path_len);
  // The next due time counts from the pass that sent the advert, not from the old due time, so a
  // late pass moves the whole schedule.
  EXPECT_EQ(rig.clock.now + 120000, rig.node.next_local_advert);
}

TEST(RepeaterAdverts, ZeroIntervalsSendNothing) {
  Rig rig;
  rig.start();
  rig.node.getNodePrefs()->advert_interval = 0;
  rig.node.getNodePrefs()->flood_advert_interval = 0;
  // The timers were armed at start-up with the earlier intervals, so both must be updated for the
  // zeros to take effect. A due time of 0 then means disarmed.
  rig.node.updateAdvertTimer();
  rig.node.updateFloodAdvertTimer();
  EXPECT_EQ(0u, rig.node.next_local_advert);
  EXPECT_EQ(0u, rig.node.next_flood_advert);
  // Fifty one-hour steps run past the 47-hour flood interval armed at start-up, so a timer left
  // armed would show up here.
  for (int i = 0; i < 50; i++) rig.step(3600000);
  EXPECT_TRUE(rig.node.outbound().empty());
  EXPECT_EQ(0u, rig.node.next_local_advert);
}

TEST(RepeaterAdverts, FloodAdvertAlsoRestartsTheLocalInterval) {
  Rig rig;
  rig.start();
  // The flood interval is in hours: 1 gives 3600000 ms.
  rig.node.getNodePrefs()->flood_advert_interval = 1;
  rig.node.updateFloodAdvertTimer();
  rig.node.updateAdvertTimer();
  // Both fall due in the same pass: only the flood advert goes.
  rig.step(3600000 + 1);
  auto out = rig.node.outbound();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(ROUTE_FLOOD, out[0]->getRouteType());
  EXPECT_TRUE(isAdvert(out[0]));
  EXPECT_EQ(rig.clock.now + 3600000, rig.node.next_flood_advert);
  EXPECT_EQ(rig.clock.now + 120000, rig.node.next_local_advert);
  // Empties the queue so that the checks below see only what the restarted local timer sends.
  rig.node.dropOutbound();
  rig.step(120000);
  EXPECT_TRUE(rig.node.outbound().empty());
  rig.step(1);
  ASSERT_EQ(1u, rig.node.outbound().size());
  EXPECT_EQ(ROUTE_DIRECT, rig.node.outbound()[0]->getRouteType());
}

TEST(RepeaterAdverts, FloodAdvertsUseThePathHashMode) {
  Rig rig;
  rig.start();
  // The hash size is the mode plus one: mode 1 gives 2 bytes, mode 3 gives 4.
  rig.node.getNodePrefs()->path_hash_mode = 1;
  rig.node.sendSelfAdvertisement(0, true);
  ASSERT_EQ(1u, rig.node.outbound().size());
  EXPECT_EQ(2, rig.node.outbound()[0]->getPathHashSize());
  rig.node.dropOutbound();

  // Size 4 is refused by the flood sender; the packet goes back to the pool.
  rig.node.getNodePrefs()->path_hash_mode = 3;
  // Counted with the queue already emptied, so an equal count afterwards shows that the refused
  // packet did not leak.
  int free_before = rig.node.pool().getFreeCount();
  rig.node.sendSelfAdvertisement(0, true);
  EXPECT_TRUE(rig.node.outbound().empty());
  EXPECT_EQ(free_before, rig.node.pool().getFreeCount());
  // A zero-hop advert still goes out under the same mode, as the size limit applies to the flood
  // path.
  rig.node.sendSelfAdvertisement(0, false);
  EXPECT_EQ(1u, rig.node.outbound().size());
}

TEST(RepeaterAdverts, EmptyPoolSkipsTheAdvertAndStillReArms) {
  Rig rig;
  rig.start();
  std::vector<mesh::Packet*> held;
  while (mesh::Packet* p = rig.node.pool().allocNew()) held.push_back(p);
  rig.step(120001);
  EXPECT_TRUE(rig.node.outbound().empty());
  // The timer moves on even though nothing was sent, so the next try comes a full interval later.
  EXPECT_EQ(rig.clock.now + 120000, rig.node.next_local_advert);
  for (auto* p : held) rig.node.pool().free(p);
}

TEST(RepeaterTempRadio, SwitchesAfterTwoSecondsAndReverts) {
  Rig rig;
  rig.start();
  // Drops the entry recorded at start-up, so index 0 below is the temporary setting.
  rig.radio.params.clear();
  EXPECT_EQ("OK - temp params for 5 mins", rig.run("tempradio 915.5,250,10,7,5"));
  rig.node.loop();
  // The switch is due 2000 ms after the call and needs the clock past that, hence 2001 rather than
  // the 5000 passed in.
  EXPECT_LE(rig.node.millisUntilDue(5000), 2001u); // an idle main loop wakes for it
  rig.step(2000);
  EXPECT_TRUE(rig.radio.params.empty());
  rig.step(1);
  ASSERT_EQ(1u, rig.radio.params.size());
  EXPECT_FLOAT_EQ(915.5f, rig.radio.params[0].freq);
  EXPECT_FLOAT_EQ(250.0f, rig.radio.params[0].bw);
  EXPECT_EQ(10, rig.radio.params[0].sf);
  EXPECT_EQ(7, rig.radio.params[0].cr);
  EXPECT_EQ(0u, rig.node.set_radio_at);

  // The revert is due 2000 + 5 * 60000 = 302000 ms after the call. The clock stands at 2001 +
  // 299999 = 302000, exactly on it, so nothing changes yet.
  rig.step(300000 - 1); // 302000 ms after the call
  EXPECT_EQ(1u, rig.radio.params.size());
  rig.step(1);
  ASSERT_EQ(2u, rig.radio.params.size());
  EXPECT_FLOAT_EQ(869.618f, rig.radio.params[1].freq);
  EXPECT_EQ(8, rig.radio.params[1].sf);
  EXPECT_EQ(0u, rig.node.revert_radio_at);
  // The temporary values never reach the stored preferences, which still hold the frequency
  // restored above.
  EXPECT_FLOAT_EQ(869.618f, rig.node.getNodePrefs()->freq);
}

TEST(RepeaterTempRadio, EdgeCases) {
  Rig rig;
  rig.start();
  rig.radio.params.clear();

  // A second call before the first completes replaces both due times.
  rig.node.applyTempRadioParams(915, 125, 9, 5, 10);
  rig.step(1000);
  // Made at 1000 ms, this moves the switch from 2000 to 3000 ms and sets the revert to 1000 + 2000
  // + 60000 = 63000 ms. The checks run at 2001, 3001 and 63001.
  rig.node.applyTempRadioParams(868, 125, 11, 5, 1);
  rig.step(1001);
  EXPECT_TRUE(rig.radio.params.empty());
  rig.step(1000);
  ASSERT_EQ(1u, rig.radio.params.size());
  EXPECT_FLOAT_EQ(868.0f, rig.radio.params[0].freq);
  rig.step(60000);
  EXPECT_EQ(2u, rig.radio.params.size());

  // A timeout of 0: switch and revert in the same pass, in that order.
  rig.radio.params.clear();
  rig.node.applyTempRadioParams(915, 125, 9, 5, 0);
  rig.step(2001);
  // Reverting first would leave the radio on the temporary settings with no revert still to come.
  ASSERT_EQ(2u, rig.radio.params.size());
  EXPECT_FLOAT_EQ(915.0f, rig.radio.params[0].freq);
  EXPECT_FLOAT_EQ(869.618f, rig.radio.params[1].freq);

  // Timeouts beyond what a signed 32-bit delay holds stay the longest one.
  rig.node.applyTempRadioParams(915, 125, 9, 5, 2000000000);
  // 35791 minutes is 2147460000 ms, and the added 2000 still fits below 2147483647; one more
  // minute would not.
  EXPECT_EQ(rig.clock.now + 35791ul * 60000 + 2000, rig.node.revert_radio_at);
}

TEST(RepeaterHooks, PolicyHooksReadThePreferences) {
  Rig rig;
  rig.start();
  NodePrefs* p = rig.node.getNodePrefs();
  p->agc_reset_interval = 3;
  // The preference counts in units of 4 seconds, so 3 gives 12000 ms, and 0 stays 0.
  EXPECT_EQ(12000, rig.node.getAGCResetInterval());
  p->agc_reset_interval = 0;
  EXPECT_EQ(0, rig.node.getAGCResetInterval());
}

TEST(RepeaterPendingWork, OnlyTheOutboundQueueCounts) {
  Rig rig;
  rig.start();
  // A weak flood is held in the receive queue for a while.
  rig.node.getNodePrefs()->rx_delay_base = 10.0f;
  rig.radio.air.score = 0.1f;
  rig.radio.air.inject(enginetest::makePacket(enginetest::hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {1, 2, 3, 4}));
  rig.step(1);
  // One packet missing from the pool proves the flood is really being held, without which the next
  // check would mean little.
  EXPECT_EQ(rig.node.pool().getFreeCount(), MyMesh::POOL_SIZE - 1);
  EXPECT_FALSE(rig.node.hasPendingWork());

  EXPECT_EQ("OK - zerohop advert sent", rig.run("advert.zerohop"));
  EXPECT_TRUE(rig.node.hasPendingWork());
}

TEST(RepeaterUptime, AccumulatesAcrossAMillisecondWrap) {
  Rig rig;
  // 256 ms short of the 32-bit limit: adding 0x200 gives 0x100 in 32 bits, yet the unsigned
  // difference is still 0x200.
  rig.clock.now = 0xFFFFFF00ul;
  rig.start();
  // A pass before the reading brings the count up to the current clock, so the step below is all
  // that can be added.
  rig.node.loop();
  uint64_t before = rig.node.uptime_millis;
  rig.step(0x200);
  EXPECT_EQ(before + 0x200, rig.node.uptime_millis);
}
