// Virtual time's downlink, in process: the lag rule that tells datagrams
// still on their way from lost ones, and the resend ring.
#include "hub_fakes.h"
#include "vt_link.h"

#include <gtest/gtest.h>

using namespace hubtest;
using namespace zsim;

namespace {

// Plays a station's reports against the hub's downlink and looks at what comes out of the outbox.
// sendDown passes numbered grants through VtLink, which keeps recent ones; report then compares
// the station's counts with the hub's and collects the answer. That answer is nothing while grants
// may still be on their way, a SYNC alone, or a SYNC followed by the grants resent. The link
// remembers earlier reports and sending times, so the steps on one Link depend on their order.
constexpr uint32_t ID = 7;
// Times are in microseconds, so 150 * MS is 150 ms.
constexpr uint64_t MS = 1000;

struct Link {
  HubCounters c;
  FakeOutbox out;
  VtLink link{out, c};
  sockaddr_in to = addrOf(ID);

  // Sends down-sequences first..last (a GRANT each, the sequence as its instant) at `now`.
  void sendDown(uint32_t first, uint32_t last, uint64_t now) {
    for (uint32_t q = first; q <= last; q++) {
      Grant g;
      g.seq = q;
      g.instant = q;
      uint8_t buf[WIRE_MAX];
      // encodeGrant fills buf while the arguments are evaluated, before send reads it, and returns
      // the length.
      link.send(ID, q, buf, encodeGrant(buf, ID, g), to, now);
    }
    // Empties the outbox, so that report sees only what the report itself set off.
    out.take();
  }
  // The station's report: it sent `up` and handled `down`; the hub has
  // `hub_up` and sent `hub_down`. Returns the sequences resent.
  std::vector<uint32_t> report(uint32_t up, uint32_t down, uint32_t hub_up, uint32_t hub_down, uint64_t now,
                               bool& synced) {
    IdleReport r;
    r.up_sent = up;
    r.down_done = down;
    SyncReport hub;
    hub.down_sent = hub_down;
    hub.up_received = hub_up;
    hub.instant = 123;
    link.behind(ID, r, hub, to, now);
    synced = false;
    std::vector<uint32_t> resent;
    for (const Sent& s : out.take()) {
      if (s.type() == WIRE_SYNC) {
        SyncReport got;
        EXPECT_TRUE(decodeSync(s.bytes.data(), s.bytes.size(), got));
        EXPECT_EQ(got.down_sent, hub_down);
        EXPECT_EQ(got.up_received, hub_up);
        EXPECT_EQ(got.instant, 123u);
        EXPECT_TRUE(resent.empty()) << "the SYNC goes first";
        synced = true;
        continue;
      }
      Grant g;
      EXPECT_TRUE(decodeGrant(s.bytes.data(), s.bytes.size(), g));
      // sendDown made the instant equal to the sequence, so a kept datagram that was mixed up or
      // overwritten shows here.
      EXPECT_EQ(g.instant, g.seq) << "the bytes kept are those sent";
      resent.push_back(g.seq);
    }
    return resent;
  }
};

TEST(HubVtLink, BehindOnlyOnTheDownlinkWaitsUntilAReportMakesNoProgressLongAfterTheSending) {
  struct Step {
    const char* what;
    uint32_t up, down;
    uint64_t at;
    bool synced;
    std::vector<uint32_t> resent;
  } steps[] = {
      {"first report behind: the rest is on its way", 3, 1, 0, false, {}},
      {"the same report soon after the sending", 3, 1, 150 * MS, false, {}},
      {"progress since the last report", 3, 2, 400 * MS, false, {}},
      {"no progress, 200 ms after the sending: lost", 3, 2, 400 * MS, true, {3, 4}},
      {"behind on the uplink: out of step at once", 4, 4, 400 * MS, true, {}},
      {"behind both ways: resend what it lacks", 4, 3, 400 * MS, true, {4}},
  };
  Link l;
  l.sendDown(1, 4, 0);
  // The steps share one link, and all grants were sent at 0. At 400 ms the third step is spared
  // because down rose from 1 to 2; the fourth repeats 2, and 3 and 4 are resent.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    bool synced;
    EXPECT_EQ(l.report(s.up, s.down, 3, 4, s.at, synced), s.resent);
    EXPECT_EQ(synced, s.synced);
  }
  // Two resends from the fourth step and one from the last. A SYNC does not count.
  EXPECT_EQ(l.c.resends, 3u);
}

TEST(HubVtLink, ResendsNoMoreThanTheRingKeeps) {
  Link l;
  l.sendDown(1, 100, 0);
  bool synced;
  std::vector<uint32_t> want;
  // The newest RESEND sequences, oldest first; what came before them is no longer kept.
  for (uint32_t q = 100 - VtLink::RESEND + 1; q <= 100; q++) want.push_back(q);
  EXPECT_EQ(l.report(1, 0, 0, 100, 0, synced), want) << "the uplink is behind: at once";
  EXPECT_TRUE(synced);
}

TEST(HubVtLink, AStationFromANewAddressHasNothingToResend) {
  Link l;
  l.sendDown(1, 2, 0);
  // Forgets the grants kept, so the report below brings a SYNC and nothing else.
  l.link.restart(ID);
  bool synced;
  EXPECT_TRUE(l.report(1, 0, 0, 2, 0, synced).empty());
  EXPECT_TRUE(synced);
  // Sequences start at 1 again after the restart, and the new grant is kept like any other.
  l.sendDown(1, 1, 0);
  EXPECT_EQ(l.report(1, 0, 0, 1, 0, synced), (std::vector<uint32_t>{1}));
}

} // namespace
