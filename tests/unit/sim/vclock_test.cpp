// The hub's virtual clock, in process: when it moves, whom it grants, the
// order of deliveries, pacing, held instants and dropping silent stations.
#include "vclock.h"

#include <gtest/gtest.h>

using zsim::VirtualClock;
using Kind = VirtualClock::Step::Kind;

namespace {

constexpr uint64_t MS = 1000;

// A clock with stations that have joined and report in step with the hub.
struct Mesh {
  VirtualClock clock;
  std::map<uint32_t, uint32_t> reports;
  explicit Mesh(VirtualClock::Options o = {}) : clock(o) {}
  void join(uint32_t id, uint64_t real = 0) { clock.join(id, true, real); }
  VirtualClock::Report idle(uint32_t id, uint64_t until) {
    VirtualClock::Idle r;
    r.number = ++reports[id];
    r.up_sent = clock.upReceived(id);
    r.down_done = clock.downSent(id);
    r.local = clock.now();
    r.until = until;
    return clock.idle(id, r);
  }
};

TEST(VirtualClock, PausedUntilTheExpectedStationsRegistered) {
  VirtualClock::Options o;
  o.expect = 3;
  Mesh m(o);
  m.join(1);
  m.join(2);
  m.idle(1, 10 * MS);
  m.idle(2, 20 * MS);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing);
  EXPECT_FALSE(m.clock.started());
  m.join(3);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing) << "the new station has not reported yet";
  m.idle(3, 10 * MS);
  VirtualClock::Step s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.instant, 10 * MS);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1, 3})) << "every station due at the instant, at once";
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing) << "granted stations are busy until they report";
  m.idle(1, 30 * MS);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing);
  m.idle(3, 15 * MS);
  s = m.clock.step(0);
  EXPECT_EQ(s.instant, 15 * MS);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{3}));
}

TEST(VirtualClock, StaleReportsDoNotMakeAStationIdle) {
  Mesh m;
  m.join(1);
  m.join(2);
  m.idle(1, 50 * MS);
  m.idle(2, 50 * MS);
  uint32_t rx = m.clock.sendSequenced(2); // an RX on its way to 2
  EXPECT_EQ(rx, 1u);
  EXPECT_FALSE(m.clock.isIdle(2));

  struct Case {
    const char* what;
    uint32_t number, up_sent, down_done;
    VirtualClock::Report expect;
  } cases[] = {
      {"the RX not yet handled", 5, 0, 0, VirtualClock::Report::Stale},
      {"a TX the hub never got", 6, 1, 1, VirtualClock::Report::Stale},
      {"in step", 7, 0, 1, VirtualClock::Report::Accepted},
      {"a late copy of an older report", 6, 0, 1, VirtualClock::Report::Ignored},
  };
  for (const Case& c : cases) {
    VirtualClock::Idle r;
    r.number = c.number;
    r.up_sent = c.up_sent;
    r.down_done = c.down_done;
    r.until = 40 * MS;
    EXPECT_EQ(m.clock.idle(2, r), c.expect) << c.what;
  }
  EXPECT_EQ(m.clock.idle(9, VirtualClock::Idle{}), VirtualClock::Report::Unknown);
  EXPECT_FALSE(m.clock.upArrived(2, 2)) << "after a gap";
  EXPECT_TRUE(m.clock.upArrived(2, 1));
  EXPECT_FALSE(m.clock.upArrived(2, 1)) << "a duplicate";
  VirtualClock::Step s = m.clock.step(0);
  EXPECT_EQ(s.instant, 40 * MS);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{2}));
  EXPECT_EQ(s.seqs, (std::vector<uint32_t>{2}));
}

TEST(VirtualClock, FramesCloseTheirInstantInSenderOrderBeforeTheClockMoves) {
  Mesh m;
  m.join(1);
  m.join(2);
  m.join(3);
  for (uint32_t id : {1u, 2u, 3u}) m.idle(id, 5 * MS);
  ASSERT_EQ(m.clock.step(0).kind, Kind::Grant);
  // Arrival order 3, 1, 3: delivery order is by instant, sender, sequence.
  m.clock.transmit({5 * MS, 3, 2, 100});
  m.clock.transmit({5 * MS, 1, 1, 101});
  m.clock.transmit({2 * MS, 3, 1, 102}); // stamped before the clock: raised to it
  ASSERT_TRUE(m.clock.upArrived(3, 1) && m.clock.upArrived(3, 2) && m.clock.upArrived(1, 1));
  m.idle(1, 60 * MS);
  m.idle(2, 60 * MS);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing) << "3 is still busy";
  m.idle(3, 60 * MS);
  VirtualClock::Step s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Deliver);
  EXPECT_EQ(s.instant, 5 * MS);
  ASSERT_EQ(s.frames.size(), 3u);
  EXPECT_EQ(s.frames[0].slot, 101u);
  EXPECT_EQ(s.frames[1].slot, 102u);
  EXPECT_EQ(s.frames[2].slot, 100u);
  // Receivers handle the deliveries before anything moves.
  m.clock.sendSequenced(2);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing);
  m.idle(2, 7 * MS);
  s = m.clock.step(0);
  EXPECT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.instant, 7 * MS);
}

// Stations due within the look-ahead go on in one step, each at its own
// instant; a pending command's instant bounds the window, and the frames of
// the step are ordered by their senders' instants.
TEST(VirtualClock, StationsDueWithinTheLookAheadGoOnTogetherAtTheirOwnInstants) {
  VirtualClock::Options o;
  o.lookahead_us = 500;
  Mesh m(o);
  for (uint32_t id : {1u, 2u, 3u, 4u}) m.join(id);
  m.idle(1, 10 * MS + 300);
  m.idle(2, 10 * MS);
  m.idle(3, 10 * MS + 501);
  m.idle(4, 10 * MS + 500);
  VirtualClock::Step s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.instant, 10 * MS);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(s.instants, (std::vector<uint64_t>{10 * MS + 300, 10 * MS, 10 * MS + 500}));
  EXPECT_EQ(m.clock.now(), 10 * MS) << "the clock is at the earliest of them";
  m.clock.transmit({10 * MS + 300, 1, 1, 7});
  m.clock.transmit({10 * MS + 20, 2, 1, 8});
  ASSERT_TRUE(m.clock.upArrived(1, 1) && m.clock.upArrived(2, 1));
  for (uint32_t id : {1u, 2u, 4u}) m.idle(id, 20 * MS);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Deliver);
  ASSERT_EQ(s.frames.size(), 2u);
  EXPECT_EQ(s.frames[0].slot, 8u);
  EXPECT_EQ(s.frames[1].slot, 7u);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{3}));

  // A command at 20 ms + 200 µs: stations due after it wait for the hold.
  m.clock.at(20 * MS + 200);
  m.idle(3, 20 * MS + 100);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1, 2, 3, 4}) ) << "all due at 20 ms or 20.1 ms";
  for (uint32_t id : {1u, 2u}) m.idle(id, 20 * MS + 150);
  for (uint32_t id : {3u, 4u}) m.idle(id, 20 * MS + 300);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1, 2})) << "20.3 ms lies past the command";
}

// A grant's horizon: the earliest due of the other stations (plus the
// look-ahead), never past a pending command nor far past the clock; none
// while paced.
TEST(VirtualClock, AGrantLetsAStationRunUpToTheEarliestDueOfTheOthers) {
  struct Case {
    const char* what;
    uint64_t lookahead, command;
    double speed;
    bool run_ahead;
    std::vector<uint32_t> stations;
    std::vector<uint64_t> horizons;
  };
  const uint64_t NONE = 0;
  const Case cases[] = {
      {"exact: up to the next station's due", 0, NONE, 0, true, {1}, {30 * MS}},
      {"look-ahead: each bounded by the other", 500, NONE, 0, true, {1, 2}, {10 * MS + 300 + 500, 10 * MS + 500}},
      {"a pending command bounds both", 500, 10 * MS + 400, 0, true, {1, 2}, {10 * MS + 400, 10 * MS + 400}},
      {"paced: one event at a time", 0, NONE, 1.0, true, {1}, {0}},
      {"switched off", 0, NONE, 0, false, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VirtualClock::Options o;
    o.lookahead_us = c.lookahead;
    o.speed = c.speed;
    o.run_ahead = c.run_ahead;
    Mesh m(o);
    for (uint32_t id : {1u, 2u, 3u}) m.join(id);
    if (c.command) m.clock.at(c.command);
    m.idle(1, 10 * MS);
    m.idle(2, c.lookahead ? 10 * MS + 300 : 30 * MS);
    m.idle(3, VirtualClock::NO_WORK);
    VirtualClock::Step s = m.clock.step(1000000000);
    ASSERT_EQ(s.kind, Kind::Grant);
    EXPECT_EQ(s.stations, c.stations);
    EXPECT_EQ(s.horizons, c.horizons);
  }
  // Alone on the air: bounded by how far the clock may lag behind.
  Mesh alone;
  alone.join(1);
  alone.idle(1, 10 * MS);
  VirtualClock::Step s = alone.clock.step(0);
  EXPECT_EQ(s.horizons, (std::vector<uint64_t>{10 * MS + VirtualClock::MAX_RUN_AHEAD_US}));
}

TEST(VirtualClock, HoldsAtACommandInstantAndNeverGoesBack) {
  Mesh m;
  m.join(1);
  m.clock.at(3600000 * MS);
  m.idle(1, 5000 * MS);
  VirtualClock::Step s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  m.idle(1, 3600000 * MS + 1);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Hold);
  EXPECT_EQ(s.instant, 3600000 * MS);
  EXPECT_TRUE(m.clock.held());
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing);
  m.clock.release();
  EXPECT_EQ(m.clock.step(0).instant, 3600000 * MS + 1);
  // A report of work in the past moves nothing back.
  m.idle(1, 1);
  s = m.clock.step(0);
  EXPECT_EQ(s.instant, 3600000 * MS + 1);
  // No work anywhere: the clock stays.
  m.idle(1, VirtualClock::NO_WORK);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing);
}

// A held or not yet started clock stays, but a station whose report has work
// at once (a console wake: "until" not after its own clock) goes on at the
// clock's instant; stations merely due there wait for the hold to end.
TEST(VirtualClock, AStationWithWorkAtOnceGoesOnWhileTheClockStays) {
  VirtualClock::Options o;
  o.expect = 3;
  Mesh m(o);
  m.join(1);
  m.join(2);
  VirtualClock::Idle now;
  now.number = ++m.reports[1];
  now.local = 40;
  now.until = 40;
  ASSERT_EQ(m.clock.idle(1, now), VirtualClock::Report::Accepted);
  m.idle(2, 10 * MS);
  VirtualClock::Step s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant) << "before the clock starts";
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.instants, (std::vector<uint64_t>{0}));
  m.join(3);
  m.idle(1, 10 * MS);
  m.idle(3, 10 * MS);
  m.clock.at(10 * MS);
  ASSERT_EQ(m.clock.step(0).kind, Kind::Hold);
  EXPECT_EQ(m.clock.step(0).kind, Kind::Nothing) << "due at the held instant: they wait";
  now.number = ++m.reports[3];
  now.local = 5 * MS; // woken with its own clock behind the hub's
  now.until = 5 * MS;
  ASSERT_EQ(m.clock.idle(3, now), VirtualClock::Report::Accepted);
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{3}));
  EXPECT_EQ(s.instants, (std::vector<uint64_t>{10 * MS})) << "at the hub's instant";
  EXPECT_TRUE(m.clock.held());
  m.idle(3, 10 * MS);
  m.clock.release();
  s = m.clock.step(0);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1, 2, 3}));
}

TEST(VirtualClock, SpeedCapsVirtualTimeAgainstRealTime) {
  VirtualClock::Options o;
  o.speed = 10; // ten virtual seconds per real second
  Mesh m(o);
  m.join(1, 1000 * MS);
  m.idle(1, 5000 * MS);
  VirtualClock::Step s = m.clock.step(1000 * MS);
  ASSERT_EQ(s.kind, Kind::Pace);
  EXPECT_EQ(s.wait_us, 500 * MS);
  EXPECT_EQ(m.clock.step(1499 * MS).kind, Kind::Pace);
  EXPECT_EQ(m.clock.step(1500 * MS).kind, Kind::Grant);
}

TEST(VirtualClock, ASilentStationIsDroppedAndTheRestGoOn) {
  VirtualClock::Options o;
  o.silent_us = 5000 * MS;
  Mesh m(o);
  m.join(1, 0);
  m.join(2, 0);
  m.idle(1, 10 * MS);
  // 2 never reports again (killed): the clock waits for it...
  EXPECT_EQ(m.clock.step(1000 * MS).kind, Kind::Nothing);
  m.clock.heard(1, 4000 * MS);
  EXPECT_TRUE(m.clock.expire(5000 * MS).empty());
  EXPECT_EQ(m.clock.expire(5001 * MS), (std::vector<uint32_t>{2}));
  EXPECT_FALSE(m.clock.known(2));
  VirtualClock::Step s = m.clock.step(5001 * MS);
  EXPECT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1}));
  // A restarted station starts its sequences afresh.
  m.join(2, 6000 * MS);
  EXPECT_EQ(m.clock.downSent(2), 0u);
}

// Stations that join one by one at instants of their own: the clock, expecting
// none, reaches each pending instant with nobody registered or all idle, and a
// station that joins there while it holds starts at that instant.
TEST(VirtualClock, StationsJoinLateAtHeldInstants) {
  {
    Mesh paused; // expecting one station: no instant is reached before it joins
    paused.clock.at(5 * MS);
    EXPECT_EQ(paused.clock.step(0).kind, Kind::Nothing);
    EXPECT_FALSE(paused.clock.started());
  }
  VirtualClock::Options o;
  o.expect = 0;
  o.speed = 1;
  Mesh m(o);
  m.clock.at(5 * MS);
  m.clock.at(8 * MS);
  VirtualClock::Step s = m.clock.step(100 * MS);
  EXPECT_TRUE(m.clock.started());
  ASSERT_EQ(s.kind, Kind::Pace) << "paced from the clock's start, not from the host's boot";
  EXPECT_EQ(s.wait_us, 5 * MS);
  s = m.clock.step(105 * MS);
  ASSERT_EQ(s.kind, Kind::Hold);
  EXPECT_EQ(s.instant, 5 * MS);
  m.join(1, 105 * MS);
  EXPECT_EQ(m.clock.step(105 * MS).kind, Kind::Nothing) << "the newcomer has not reported";
  m.idle(1, 5 * MS + 100);
  EXPECT_EQ(m.clock.step(105 * MS).kind, Kind::Nothing) << "held: due after the instant, it waits";
  m.clock.release();
  s = m.clock.step(106 * MS);
  ASSERT_EQ(s.kind, Kind::Grant);
  EXPECT_EQ(s.stations, (std::vector<uint32_t>{1}));
  EXPECT_EQ(s.instants, (std::vector<uint64_t>{5 * MS + 100}));
  m.idle(1, 20 * MS);
  s = m.clock.step(108 * MS);
  ASSERT_EQ(s.kind, Kind::Hold) << "the next arrival's instant comes before the station's work";
  EXPECT_EQ(s.instant, 8 * MS);
}

} // namespace
