// The station's link to the hub, in process: a fake hub on a loopback socket
// answers its registration, and the link's own socket is made to fail.
#include "WaitFor.h"
#include "fake_hub.h"
#include "host_clock.h"
#include "station_link.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zsim;

namespace {

constexpr uint32_t STATION = 7;

TEST(StationLink, RegistersInTheVersionTheHubSpeaks) {
  Welcome w;
  w.noise_floor_dd = -1105;
  w.keepalive_ms = 250;
  w.now = 5000000;
  w.chip_seed = 0x1234567890ABCDEFull;
  w.epoch = 1767225600;
  // A real-time hub welcomes version 1; a virtual-time hub refuses it and welcomes version 2.
  auto realTime = [&](Peer& hub, uint8_t v, const sockaddr_in& to) {
    if (v == WIRE_VERSION) welcome(hub, to, STATION, w, v);
  };
  auto virtualTime = [&](Peer& hub, uint8_t v, const sockaddr_in& to) {
    uint8_t buf[WIRE_MAX];
    if (v == WIRE_VERSION) hub.send(to, buf, encodeRefused(buf, STATION, "virtual time\n"));
    if (v == WIRE_VERSION_VT) welcome(hub, to, STATION, w, v);
  };
  struct Case {
    const char* what;
    FakeHub::Answer answer;
    bool ask_virtual; // the station already knows its hub runs virtual time
    std::vector<uint8_t> hellos;
    bool vt;
  } cases[] = {
      {"real time", realTime, false, {1}, false},
      {"refused, then version 2", virtualTime, false, {1, 2}, true},
      {"version 2 at once", virtualTime, true, {2}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHub hub(c.answer);
    StationLink link;
    ASSERT_TRUE(link.open("127.0.0.1", hub.addr(), STATION, c.ask_virtual));
    EXPECT_EQ(hub.versions(), c.hellos);
    EXPECT_EQ(link.virtualTime(), c.vt);
    EXPECT_EQ(link.welcome().noise_floor_dd, -1105);
    EXPECT_EQ(link.welcome().keepalive_ms, 250);
    EXPECT_EQ(link.welcome().now, c.vt ? w.now : 0u);
    EXPECT_EQ(link.welcome().chip_seed, c.vt ? w.chip_seed : 0u);
    // Keep-alives go in the version the hub welcomed.
    size_t before = hub.hellos();
    EXPECT_TRUE(link.sendHello());
    ASSERT_TRUE(test_support::waitFor(1000, [&] { return hub.hellos() > before; }));
    EXPECT_EQ(hub.versions().back(), c.vt ? WIRE_VERSION_VT : WIRE_VERSION);
    EXPECT_EQ(link.sendFailures(), 0u);
  }
}

TEST(StationLink, TakesOnlyTheHubsDatagramsForItsStation) {
  Peer stranger;
  auto answer = [&](Peer& hub, uint8_t v, const sockaddr_in& to) {
    Welcome w;
    w.keepalive_ms = 111;
    welcome(stranger, to, STATION, w, v); // not from the hub
    w.keepalive_ms = 222;
    welcome(hub, to, STATION + 1, w, v); // for another station
    uint8_t junk[3] = {'Z', 'E', 1};
    hub.send(to, junk, sizeof junk);
    w.keepalive_ms = 333;
    welcome(hub, to, STATION, w, v);
  };
  FakeHub hub(answer);
  StationLink link;
  ASSERT_TRUE(link.open("127.0.0.1", hub.addr(), STATION));
  EXPECT_EQ(link.welcome().keepalive_ms, 333);

  // After the registration, receive() passes on the hub's datagrams alone,
  // with the instant the kernel took each in.
  link.stampArrivals();
  sockaddr_in me{};
  socklen_t l = sizeof me;
  getsockname(link.fd(), (sockaddr*)&me, &l);
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t from_stranger[1] = {1}, from_hub[2] = {2, 2};
  stranger.send(me, from_stranger, sizeof from_stranger);
  hub.peer().send(me, from_hub, sizeof from_hub);
  uint64_t sent = monoUs();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint8_t buf[WIRE_MAX];
  uint64_t arrived = 0;
  EXPECT_EQ(link.receive(buf, sizeof buf, &arrived), 2);
  // Where it came in, not where it was read 30 ms later. A loaded kernel may
  // queue the loopback delivery a little after the send returned.
  EXPECT_LT(arrived, sent + 15000);
  EXPECT_EQ(link.receive(buf, sizeof buf, &arrived), -1);
}

// The chip's thread and the caller's thread both send; however many sends
// fail, standard error gets the first failure and, when the link closes, the count.
TEST(StationLink, FailedSendsAreCountedAndToldOnce) {
  FakeHub hub([](Peer& h, uint8_t v, const sockaddr_in& to) { welcome(h, to, STATION, Welcome(), v); });
  auto link = std::make_unique<StationLink>();
  ASSERT_TRUE(link->open("127.0.0.1", hub.addr(), STATION));
  shutdown(link->fd(), SHUT_WR); // from here on every send fails (EPIPE)

  testing::internal::CaptureStderr();
  constexpr int PER_THREAD = 20;
  std::atomic<int> sent{0};
  auto sender = [&] {
    for (int i = 0; i < PER_THREAD; i++) sent += link->sendHello() ? 1 : 0;
  };
  std::thread other(sender);
  sender();
  other.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(link->sendFailures(), 2u * PER_THREAD);
  link.reset();
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_NE(err.find("[zorvic] station 7: a datagram to the ether at " + addrText(hub.addr()) + " was not sent: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[zorvic] station 7: 40 datagrams to the ether at "), std::string::npos) << err;
}

} // namespace
