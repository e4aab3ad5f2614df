// The chip on the hub's virtual clock, in process: a fake hub on a loopback
// socket welcomes it and answers its reports.
#include "fake_hub.h"
#include "station_link.h"
#include "virtual_time_driver.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

using namespace zsim;

namespace {

constexpr uint32_t STATION = 9;

void sendRx(Peer& hub, const sockaddr_in& to, uint32_t seq, uint64_t instant) {
  static const uint8_t payload[4] = {1, 2, 3, 4};
  RxFrame rx;
  rx.seq = seq;
  rx.instant = instant;
  rx.tx_id = seq;
  rx.from = 3;
  rx.mod.freq_hz = 869525000;
  rx.mod.bw_hz = 250000;
  rx.mod.sf = 11;
  rx.mod.cr = 5;
  rx.mod.preamble = 16;
  rx.len = sizeof payload;
  rx.data = payload;
  uint8_t buf[WIRE_MAX];
  hub.send(to, buf, encodeRx(buf, STATION, rx, WIRE_VERSION_VT));
}

// The hub sends the frames of one delivery together, but the kernel and the
// scheduler decide whether the station finds them in one read or in several.
// Either way it must take each in at the same point of its work, so its clock
// reads the same instants: a station that read both at once ran its node past
// the first frame's start with the second already placed.
TEST(VirtualTimeDriver, FramesOfOneDeliveryAreTakenOneAtATimeHoweverTheyArrive) {
  const uint64_t starts[] = {5000, 5007};
  struct Case {
    const char* what;
    bool queued; // both in the socket before the station waits; else one in answer to each report
  } cases[] = {{"both already there", true}, {"one per report", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    uint32_t down = 0;
    auto hello = [](Peer& hub, uint8_t v, const sockaddr_in& to) {
      if (v == WIRE_VERSION_VT) welcome(hub, to, STATION, Welcome(), v);
    };
    // A report gets the next planned frame, or once those are sent a grant at
    // its "idle until", so a wait never hangs.
    auto report = [&](Peer& hub, const uint8_t* buf, size_t len, const sockaddr_in& to) {
      IdleReport r;
      if (!decodeIdle(buf, len, r)) return;
      std::lock_guard<std::mutex> g(mu);
      if (r.down_done != down) return;
      if (!c.queued && down < 2) {
        down++;
        sendRx(hub, to, down, starts[down - 1]);
        return;
      }
      Grant gr;
      gr.seq = ++down;
      gr.instant = r.until;
      uint8_t out[WIRE_MAX];
      hub.send(to, out, encodeGrant(out, STATION, gr));
    };
    FakeHub hub(hello, report);
    auto link = std::make_unique<StationLink>();
    ASSERT_TRUE(link->open("127.0.0.1", hub.addr(), STATION, true));
    sockaddr_in me{};
    socklen_t l = sizeof me;
    getsockname(link->fd(), (sockaddr*)&me, &l);
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    VirtualTimeDriver chip(ChipConfig(), STATION, std::move(link), [](void*, int, int) {}, nullptr);
    if (c.queued) {
      std::lock_guard<std::mutex> g(mu);
      sendRx(hub.peer(), me, 1, starts[0]);
      sendRx(hub.peer(), me, 2, starts[1]);
      down = 2;
    }
    int never = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); // a wait with a wake-up ends at its first event
    std::vector<uint64_t> seen;
    for (int i = 0; i < 2; i++) {
      chip.idle(1000000, never);
      seen.push_back(chip.now(0));
    }
    close(never);
    EXPECT_EQ(seen, std::vector<uint64_t>(std::begin(starts), std::end(starts)));
  }
}

} // namespace
