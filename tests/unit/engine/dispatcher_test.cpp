// The scheduler, driven pass by pass with a manual clock and a fake radio.
#include <gtest/gtest.h>

#include <cmath>

#include "EngineFixture.h"

using namespace enginetest;
using mesh::Packet;

namespace {

// A small direct ack, queued for sending now.
Packet* queueAck(Rig& r, uint8_t tag = 1, uint32_t delay = 0) {
  // The frame is 6 bytes long: header, path-length byte and four payload bytes. The send logs
  // below expect that 6.
  Packet* p = r.node.obtainNewPacket();
  *p = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0, {}, {tag, 2, 3, 4});
  r.node.sendPacket(p, 0, delay);
  return p;
}

// Same layout as the direct ack, but as raw bytes for the fake radio to deliver, so it goes
// through the frame parser.
std::vector<uint8_t> floodAckFrame(uint8_t tag = 9) { return {hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0x00, tag, 1, 2, 3}; }

} // namespace

// The full budget is 3600000 / (1 + factor) ms: factor 1 gives 1800000 and factor 2 gives 1200000.
// begin() has to run again after the factor changes, since that is where the budget is filled.
TEST(Dispatcher, BudgetStartsFull) {
  Rig r;
  EXPECT_EQ(r.node.tx_budget_ms, 1800000u);
  r.node.budget_factor = 2.0f;
  r.node.begin();
  EXPECT_EQ(r.node.tx_budget_ms, 1200000u);
}

// "set af" stores any number; the budget takes it as the nearest end of 0-99.
TEST(Dispatcher, BudgetFactorOutsideItsRangeCountsAsTheNearestEnd) {
  // Sends one ack to its end under the given factor and hands back the two values that depend on
  // it: the full budget and the pause after a send that leaves the budget empty.
  auto run = [](float factor, unsigned long& budget, unsigned long& wait) {
    Rig r;
    r.node.budget_factor = factor;
    r.node.begin();
    budget = r.node.tx_budget_ms;
    queueAck(r);
    r.clock.advance(1);
    r.node.loop();
    r.clock.advance(400);
    r.node.tx_budget_ms = 0; // used up: the pause scales with the factor
    r.node.last_budget_update = r.clock.now;
    r.radio.send_complete = true;
    r.node.loop();
    wait = r.node.next_tx_time - r.clock.now;
  };
  // as is the valid factor that the odd one must behave like. NAN needs its own case because every
  // ordered comparison with it is false, so a plain range check can let it through.
  struct Case {
    float factor, as;
  } cases[] = {{NAN, 0}, {-1.0f, 0}, {-7.5f, 0}, {INFINITY, 99}, {1e30f, 99}, {150.0f, 99}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    unsigned long budget, wait, want_budget, want_wait;
    run(c.factor, budget, wait);
    // Both runs use the same steps, so the expected values come from the code under test and no
    // formula is repeated here.
    run(c.as, want_budget, want_wait);
    EXPECT_EQ(budget, want_budget);
    EXPECT_EQ(wait, want_wait);
  }
}

TEST(Dispatcher, CompletedTransmissionChargesBudgetAndPausesWhenLow) {
  // Factor 2: d = 1/3 in single precision, so the pause is 300 ms (299 if
  // divided in double precision).
  struct Case {
    float factor;
    unsigned long budget_at_end, expect_budget;
    // The pause is the time needed to earn back 100 ms of budget, (100 - rest) / d with d = 1 / (1
    // + factor). At factor 1, 450 - 400 leaves 50, and 50 / 0.5 is 100 ms. 300 - 400 stops at 0
    // and gives 200 ms, or 300 ms at factor 2.
    unsigned long expect_wait;
  } cases[] = {{1.0f, 300, 0, 200}, {1.0f, 500, 100, 0}, {1.0f, 450, 50, 100}, {2.0f, 300, 0, 300}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.factor << " " << c.budget_at_end);
    Rig r;
    r.node.budget_factor = c.factor;
    r.node.begin();
    queueAck(r);
    r.clock.advance(1);
    r.node.loop();
    ASSERT_EQ(r.radio.sent.size(), 1u);
    r.clock.advance(400);
    // Set while the packet is on the air, so the charge at completion starts from a known figure.
    r.node.tx_budget_ms = c.budget_at_end;
    r.node.last_budget_update = r.clock.now; // nothing to top up at this moment
    r.radio.send_complete = true;
    r.node.loop();
    EXPECT_EQ(r.node.tx_budget_ms, c.expect_budget);
    EXPECT_EQ(r.node.next_tx_time, r.clock.now + c.expect_wait);
    // The air time is the 400 ms that passed on the clock between start and completion, not the
    // radio's estimate.
    EXPECT_EQ(r.node.getTotalAirTime(), 400u);
    EXPECT_EQ(r.node.getNumSentDirect(), 1u);
    EXPECT_EQ(r.radio.finished, 1);
    EXPECT_EQ(r.node.tx_log, std::vector<int>{6});
    EXPECT_EQ(r.pool.getFreeCount(), 32);
  }
}

TEST(Dispatcher, BudgetBelowHalfMaxFrameHoldsSendingAndTopsUpByHalfMillis) {
  Rig r;
  r.node.tx_budget_ms = 10;
  r.node.last_budget_update = r.clock.now;
  queueAck(r);
  r.node.loop();
  EXPECT_TRUE(r.radio.sent.empty());
  // half of 530 ms minus 10, at half a millisecond per millisecond
  EXPECT_EQ(r.node.next_tx_time, r.clock.now + 510);

  // A single elapsed millisecond gains nothing yet and is not lost.
  unsigned long t0 = r.clock.now;
  r.clock.advance(1);
  r.node.updateTxBudget();
  EXPECT_EQ(r.node.tx_budget_ms, 10u);
  // The time of the last update stays put while the gain rounds down to 0. If it moved, a caller
  // updating every millisecond would never refill the budget; this way the second millisecond
  // completes a whole one.
  EXPECT_EQ(r.node.last_budget_update, t0);
  r.clock.advance(1);
  r.node.updateTxBudget();
  EXPECT_EQ(r.node.tx_budget_ms, 11u);
  EXPECT_EQ(r.node.last_budget_update, r.clock.now);

  // Half of this time would add 5000000 ms, far more than a full budget, so the result shows the
  // cap.
  r.clock.advance(10000000);
  r.node.updateTxBudget();
  EXPECT_EQ(r.node.tx_budget_ms, 1800000u);
}

TEST(Dispatcher, ReceiveDelayHoldsOnlyWeakFloods) {
  struct Case {
    // Delays under 50 ms are not worth holding a packet for, and longer ones are cut to 32000 ms.
    // Direct packets skip the delay whatever its size.
    int delay;
    uint8_t route;
    int expect_hold; // 0: handled in the same pass
  } cases[] = {{49, ROUTE_FLOOD, 0}, {50, ROUTE_FLOOD, 50}, {40000, ROUTE_FLOOD, 32000}, {40000, ROUTE_DIRECT, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    Rig r;
    r.node.rx_delay = c.delay;
    r.node.has_forced = true;
    std::vector<uint8_t> f = floodAckFrame();
    // Only the route in the header changes, so the direct case differs from the flood case in
    // nothing else.
    f[0] = hdr(c.route, PAYLOAD_ACK);
    r.radio.inject(f);
    r.node.loop();
    if (c.expect_hold == 0) {
      EXPECT_EQ(r.node.recv_calls, 1);
      continue;
    }
    EXPECT_EQ(r.node.recv_calls, 0);
    uint32_t at = 0;
    // The held packet sits in the pool's inbound queue, and its due time there shows the cap
    // without waiting for it.
    ASSERT_TRUE(r.pool.getNextInboundAt(at));
    EXPECT_EQ(at, (uint32_t)(r.clock.now + c.expect_hold));
    // One millisecond early the packet must still be held; at the due time itself it is handled.
    r.clock.advance(c.expect_hold - 1);
    r.node.loop();
    EXPECT_EQ(r.node.recv_calls, 0);
    r.clock.advance(1);
    r.node.loop();
    EXPECT_EQ(r.node.recv_calls, 1);
    EXPECT_EQ(r.pool.getFreeCount(), 32);
  }
}

TEST(Dispatcher, BaseReceiveDelayFormula) {
  Rig r;
  struct Case {
    float score;
    uint32_t air;
    int expect;
  } cases[] = {{0.85f, 100, 0}, {1.0f, 100, -29}, {0.0f, 100, 607}};
  // Expected values from a python computation of (10^(0.85 - score) - 1) x air.
  for (const Case& c : cases) {
    // The result is cut towards zero: a score of 1.0 gives (0.708 - 1) x 100 = -29.2, hence -29,
    // and 0.0 gives (7.079 - 1) x 100 = 607.9, hence 607.
    EXPECT_EQ(r.node.baseRxDelay(c.score, c.air), c.expect) << c.score;
  }
}

TEST(Dispatcher, NothingMovesWhileTransmittingAndExpiryIsAFailedSend) {
  Rig r;
  r.node.has_forced = true;
  queueAck(r);
  r.clock.advance(1);
  r.node.loop();
  ASSERT_EQ(r.radio.sent.size(), 1u);
  r.node.millisUntilDue(5000); // as the main loop would, clearing earlier due times
  unsigned long start = r.clock.now;
  // A transmission may last one and a half times its estimated air time before it counts as
  // failed.
  uint32_t limit = r.radio.getEstAirtimeFor((int)r.radio.sent[0].size()) * 3 / 2;

  r.radio.inject(floodAckFrame());
  Packet* held = r.pool.allocNew();
  *held = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {7, 7, 7, 7});
  // Due at once, so only the running transmission can keep this packet from being handled.
  r.pool.queueInbound(held, (uint32_t)r.clock.now);
  int recv_calls_before = r.radio.recv_calls;

  r.clock.now = start + limit; // the last moment the transmission may still end
  r.node.loop();
  EXPECT_EQ(r.radio.recv_calls, recv_calls_before);
  EXPECT_EQ(r.node.recv_calls, 0);
  EXPECT_EQ(r.radio.finished, 0);
  // The held packet cannot run yet, so it does not wake the loop; the expiry does.
  EXPECT_EQ(r.node.millisUntilDue(5000), 1u);

  r.clock.advance(1);
  r.node.loop();
  // The radio is told to finish even though it never reported completion; without that it would
  // stay in its sending state.
  EXPECT_EQ(r.radio.finished, 1);
  EXPECT_EQ(r.node.txfail_log.size(), 1u);
  EXPECT_TRUE(r.node.tx_log.empty());
  EXPECT_EQ(r.node.getNumSentDirect() + r.node.getNumSentFlood(), 0u);
  EXPECT_EQ(r.node.getTotalAirTime(), 0u);
  // A failed send costs nothing: neither the air-time sum nor the budget is charged, and no sent
  // counter moves.
  EXPECT_EQ(r.node.tx_budget_ms, 1800000u);
  // The rest of the same pass runs: the held packet and the waiting frame.
  EXPECT_EQ(r.node.recv_calls, 2);
  // Three packets were in use: the expired ack, the held one and the one read from the radio. All
  // are back in the pool.
  EXPECT_EQ(r.pool.getFreeCount(), 32);
}

TEST(Dispatcher, RefusedStartIsLoggedAndFreed) {
  Rig r;
  r.radio.start_ok = false;
  queueAck(r);
  r.clock.advance(1);
  unsigned long next_tx = r.node.next_tx_time;
  r.node.loop();
  EXPECT_EQ(r.node.txfail_log, std::vector<int>{6});
  // Nothing was started, so there is nothing to finish, and the next send time stays as it was.
  // The packet is dropped, not queued again.
  EXPECT_EQ(r.radio.finished, 0);
  EXPECT_EQ(r.node.outbound, nullptr);
  EXPECT_EQ(r.node.next_tx_time, next_tx);
  EXPECT_EQ(r.pool.getFreeCount(), 32);
}

TEST(Dispatcher, BusyChannelIsRetriedThenSentWithErrorBit) {
  Rig r;
  r.radio.receiving = true;
  queueAck(r);
  r.clock.advance(1);
  unsigned long t0 = r.clock.now;
  r.node.loop();
  // The start of the busy spell is kept across retries, because the limit of 4000 ms counts from
  // the first busy check.
  EXPECT_EQ(r.node.cad_busy_start, t0);
  int retries = 0;
  while (r.radio.sent.empty()) {
    unsigned long wait = r.node.next_tx_time - r.clock.now;
    ASSERT_TRUE(wait == 120 || wait == 240 || wait == 360) << wait;
    ASSERT_LE(r.clock.now - t0, 4000u);
    // The next send time has to be passed, not just reached, hence the extra millisecond.
    r.clock.now = r.node.next_tx_time + 1;
    r.node.loop();
    retries++;
  }
  EXPECT_GT(r.clock.now - t0, 4000u);
  // Each round takes at most 361 ms, and 11 rounds make only 3971, so passing 4000 ms needs at
  // least 12 whatever waits are drawn.
  EXPECT_GT(retries, 10);
  EXPECT_TRUE(r.node.getErrFlags() & mesh::ERRF_CHANNEL_BUSY);
  EXPECT_EQ(r.node.cad_busy_start, 0u);
}

TEST(Dispatcher, BusyForExactlyTheLimitStillWaits) {
  Rig r;
  r.node.cad_retry = 999; // checks at +0, +1000, ... +4000, +5000
  r.radio.receiving = true;
  queueAck(r);
  r.clock.advance(1);
  unsigned long t0 = r.clock.now;
  // The check at +4000 falls exactly on the limit and must still hold back; only a longer busy
  // time forces the send.
  for (unsigned long at = t0; at <= t0 + 4000; at += 1000) {
    r.clock.now = at;
    r.node.loop();
    ASSERT_TRUE(r.radio.sent.empty()) << at - t0;
  }
  r.clock.now = t0 + 5000;
  r.node.loop();
  EXPECT_EQ(r.radio.sent.size(), 1u);
}

TEST(Dispatcher, ChannelFreeingUpSendsWithoutErrorBit) {
  Rig r;
  r.node.cad_retry = 200;
  r.radio.receiving = true;
  queueAck(r);
  r.clock.advance(1);
  r.node.loop();
  EXPECT_EQ(r.node.next_tx_time, r.clock.now + 200);
  r.radio.receiving = false;
  r.clock.advance(201);
  r.node.loop();
  EXPECT_EQ(r.radio.sent.size(), 1u);
  EXPECT_EQ(r.node.getErrFlags() & mesh::ERRF_CHANNEL_BUSY, 0);
  // The busy start is cleared by the send, so a later busy spell gets the full limit again.
  EXPECT_EQ(r.node.cad_busy_start, 0u);
}

TEST(Dispatcher, MillisUntilDue) {
  Rig r;
  // The argument is the upper bound, returned as it is when nothing is due sooner.
  EXPECT_EQ(r.node.millisUntilDue(5000), 5000u);

  queueAck(r, 1, 120);
  EXPECT_EQ(r.node.millisUntilDue(5000), 120u);
  EXPECT_EQ(r.node.millisUntilDue(5000), 120u); // still queued
  r.pool.drainOutbound();
  EXPECT_EQ(r.node.millisUntilDue(5000), 5000u);

  // Asking for a future time also records it as a reason to wake up. A time already past yields 0,
  // not a negative number or a huge unsigned one.
  r.node.futureMillis(-5);
  EXPECT_EQ(r.node.millisUntilDue(5000), 0u);
  EXPECT_EQ(r.node.millisUntilDue(5000), 5000u); // the recorded time was cleared

  EXPECT_FALSE(r.node.millisHasNowPassed(r.clock.now + 70));
  // The check is true only once the time has been passed, so waking after 70 ms would be one too
  // early.
  EXPECT_EQ(r.node.millisUntilDue(5000), 71u);

  // The radio can ask to be polled within a given time; -1 means it has no such wish.
  r.radio.poll = 30;
  EXPECT_EQ(r.node.millisUntilDue(5000), 30u);
  r.radio.poll = -1;

  Packet* held = r.pool.allocNew();
  *held = makePacket(hdr(ROUTE_FLOOD, PAYLOAD_ACK), 0, {}, {1, 2, 3, 4});
  r.pool.queueInbound(held, (uint32_t)(r.clock.now - 10));
  EXPECT_EQ(r.node.millisUntilDue(5000), 0u);
}

TEST(Dispatcher, ActionsOfTheReceiver) {
  // Priority 3 is stored as 4 in the top byte and the delay 250 is 0xFA in the lower ones. Because
  // of the added 1, a resend at priority 0 still has a top byte that is not zero.
  static_assert(mesh::resendAction(3, 250) == 0x040000FA, "priority + 1 in the top byte");
  struct Case {
    mesh::DispatcherAction a;
    int free_after;
    size_t queued;
  } cases[] = {{mesh::ACTION_DROP, 32, 0}, {mesh::ACTION_KEEP, 31, 0}, {mesh::resendAction(3, 250), 31, 1}};
  // Who owns the packet afterwards decides the free count: a drop returns it to the pool, a keep
  // leaves it with the receiver, and a resend moves it to the outbound queue with its priority and
  // delay unpacked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Rig r;
    r.node.has_forced = true;
    r.node.forced = c.a;
    r.radio.inject({hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0x00, 1, 2, 3, 4});
    r.node.loop();
    ASSERT_EQ(r.node.recv_calls, 1);
    EXPECT_EQ(r.pool.getFreeCount(), c.free_after);
    ASSERT_EQ(r.pool.queued.size(), c.queued);
    if (c.queued) {
      EXPECT_EQ(r.pool.queued[0].priority, 3);
      EXPECT_EQ(r.pool.queued[0].at, (uint32_t)(r.clock.now + 250));
    }
  }
}

TEST(Dispatcher, ReceivedFramesParseOrAreDropped) {
  std::vector<uint8_t> path63(63, 0xAB), path126(126, 0xAB), pay184(184, 0x11), pay185(185, 0x11);
  auto frame = [](std::vector<uint8_t> head, const std::vector<uint8_t>& rest) {
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
  };
  // The header's top two bits are the version, so 0x45 is version 1. In the path-length byte the
  // top two bits give the hash size less one and the low six the count: 0x3F is 63 hashes of 1
  // byte, 0x7F is 63 of 2 bytes, 126 in all. A header of 0x00 puts four bytes of codes before that
  // byte.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  } cases[] = {
      {"version 1", {0x45, 0x00, 1, 2}, false},
      {"version 0", {0x05, 0x00, 1, 2}, true},
      {"size code 3", {0x05, 0xC1, 1, 2}, false},
      {"126 path bytes", frame({0x05, 0x7F}, path126), false},
      {"63 path bytes", frame({0x05, 0x3F}, path63), true},
      {"path cut short", {0x05, 0x03, 1, 2}, false},
      {"no payload", {0x05, 0x00}, true},
      {"no path byte", {0x05}, false},
      {"184 payload", frame({0x05, 0x00}, pay184), true},
      {"185 payload", frame({0x05, 0x00}, pay185), false},
      {"codes", {0x00, 0x34, 0x12, 0x78, 0x56, 0x00, 9}, true},
      {"codes cut short", {0x00, 0x34, 0x12}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.node.has_forced = true;
    r.radio.inject(c.bytes, -9.6f);
    r.node.loop();
    EXPECT_EQ(r.node.recv_calls, c.ok ? 1 : 0);
    EXPECT_EQ(r.node.getNumRecvFlood(), c.ok ? 1u : 0u);
    // A frame that fails to parse adds nothing to the receive air time or the counters.
    EXPECT_EQ(r.node.getReceiveAirTime(), c.ok ? r.radio.getEstAirtimeFor((int)c.bytes.size()) : 0u);
    EXPECT_EQ(r.pool.getFreeCount(), 32);
    if (c.ok) {
      // The signal-to-noise ratio is kept in quarter decibels: -9.6 x 4 = -38.4, cut to -38.
      EXPECT_EQ(r.node.last_rx._snr, -38);
      ASSERT_EQ(r.node.rx_log.size(), 1u);
      EXPECT_EQ(r.node.rx_log[0].first, r.node.last_rx.getRawLength());
    }
  }
}

TEST(Dispatcher, ErrorBitsAndStatsReset) {
  Rig r;
  r.radio.recv_mode = false;
  r.node.loop(); // leaves receive mode now
  // Exactly 8000 ms outside receive mode is still accepted; the error bit comes with the next
  // millisecond.
  r.clock.advance(8000);
  r.node.loop();
  EXPECT_EQ(r.node.getErrFlags(), 0);
  r.clock.advance(1);
  r.node.loop();
  EXPECT_EQ(r.node.getErrFlags(), mesh::ERRF_RADIO_NOT_RX);

  // A frame arriving with the pool empty is lost without an error bit; a
  // builder finding it empty sets one.
  r.radio.recv_mode = true;
  // The radio is back in receive mode before the reset, so the bit just raised is cleared and not
  // set again by the next pass.
  r.node.resetStats();
  std::vector<Packet*> all;
  while (Packet* p = r.pool.allocNew()) all.push_back(p);
  r.radio.inject(floodAckFrame());
  r.node.loop();
  EXPECT_EQ(r.node.recv_calls, 0);
  EXPECT_EQ(r.node.getErrFlags(), 0);
  EXPECT_EQ(r.node.obtainNewPacket(), nullptr);
  EXPECT_EQ(r.node.getErrFlags(), mesh::ERRF_POOL_EMPTY);
  // The packets must go back before the send below, which takes one from the same pool.
  for (Packet* p : all) r.pool.free(p);

  // One real send, then a reset keeps the air-time sums.
  queueAck(r);
  r.clock.advance(1);
  r.node.loop();
  r.clock.advance(50);
  r.radio.send_complete = true;
  r.node.loop();
  r.radio.inject({hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0x00, 1, 2, 3, 4});
  r.node.loop();
  EXPECT_EQ(r.node.getNumSentDirect(), 1u);
  EXPECT_EQ(r.node.getNumRecvDirect(), 1u);
  r.node.resetStats();
  EXPECT_EQ(r.node.getNumSentDirect() + r.node.getNumRecvDirect() + r.node.getNumRecvFlood(), 0u);
  EXPECT_EQ(r.node.getErrFlags(), 0);
  // 50 ms passed between the start and the completion of the one send.
  EXPECT_EQ(r.node.getTotalAirTime(), 50u);
  EXPECT_GT(r.node.getReceiveAirTime(), 0u);
}

TEST(Dispatcher, NoiseFloorAndGainTimers) {
  Rig r;
  r.node.agc_interval = 3000;
  r.node.loop();
  EXPECT_EQ(r.radio.calibrations, 1);
  EXPECT_EQ(r.radio.agc_resets, 1); // the reset time starts at 0, long past
  // Both timers fire only after their interval has been passed: calibration at 2001 ms, not 2000,
  // and the gain reset at 3001 ms for an interval of 3000.
  r.clock.advance(2000);
  r.node.loop();
  EXPECT_EQ(r.radio.calibrations, 1);
  r.clock.advance(1);
  r.node.loop();
  EXPECT_EQ(r.radio.calibrations, 2);
  EXPECT_EQ(r.radio.agc_resets, 1);
  r.clock.advance(1000);
  r.node.loop();
  EXPECT_EQ(r.radio.agc_resets, 2);
}

TEST(Dispatcher, InvalidPacketsAreRefusedAtTheQueue) {
  Rig r;
  Packet* p = r.node.obtainNewPacket();
  *p = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0xC1, {}, {1, 2, 3, 4});
  r.node.sendPacket(p, 0, 0);
  p = r.node.obtainNewPacket();
  *p = makePacket(hdr(ROUTE_DIRECT, PAYLOAD_ACK), 0x00, {}, {1, 2, 3, 4});
  // Set by hand to one byte over the largest payload, 184, while the path byte stays valid, so the
  // length alone is the reason for the refusal.
  p->payload_len = 185;
  r.node.sendPacket(p, 0, 0);
  EXPECT_EQ(r.pool.getOutboundTotal(), 0);
  // sendPacket takes the packet over even when it refuses it and returns it to the pool, so the
  // caller must not free it again.
  EXPECT_EQ(r.pool.getFreeCount(), 32);
}
