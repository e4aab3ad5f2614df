// The hub's local transport in process: a station attaches only with the
// token it was offered and as the hub's own user, its datagrams reach the
// hub's core and the hub's reach it with one wake, and closing its end
// detaches it without a drop at that real moment.
#include "hub_auth.h"
#include "hub_core.h"
#include "local_link.h"
#include "local_transport.h"
#include "station_auth.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

using namespace zsim;

namespace {

constexpr uint32_t ID = 7;

sockaddr_in stationAddr() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(10007);
  return a;
}

struct LocalHub {
  HubCounters c;
  HubSocket sock{c};
  LocalTransport lt{sock, c};
  HubCore core{lt, c, 1};
  RunKey key;
  std::unique_ptr<HubAuth> auth;
  std::string dir, path;

  // `keyed`: every UDP datagram must be sealed under `key`.
  explicit LocalHub(bool keyed = false) {
    char tmpl[] = "/tmp/zorvic-local-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/hub.sock";
    std::string err;
    EXPECT_TRUE(sock.open("127.0.0.1", 0, err)) << err;
    EXPECT_TRUE(lt.open(err)) << err;
    EXPECT_TRUE(lt.listen(path, err)) << err;
    HubCore::Options o;
    o.virtual_time = true;
    o.expect = 0;
    core.start(o);
    core.setLocalOffer(&lt);
    uint8_t buf[WIRE_MAX];
    size_t n = encodeHello(buf, ID, WIRE_VERSION_VT);
    if (!keyed) {
      core.datagram(buf, n, stationAddr());
      return;
    }
    for (size_t i = 0; i < sizeof key.bytes; i++) key.bytes[i] = (uint8_t)(i * 7 + 1);
    auth = std::make_unique<HubAuth>(key, c);
    core.setAuth(auth.get());
    StationAuth sa(key, ID);
    sa.helloSending();
    uint8_t sealed[AUTH_MAX];
    core.datagram(sealed, sa.seal(buf, n, sealed), stationAddr());
  }
  ~LocalHub() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  uint64_t offer() {
    uint64_t token = 0;
    char p[LOCAL_PATH_MAX + 1];
    EXPECT_TRUE(lt.offer(ID, stationAddr(), token, p, sizeof p));
    EXPECT_EQ(std::string(p), path);
    return token;
  }
  // The station attaches on its own thread while the hub serves.
  std::unique_ptr<LocalLink> attach(uint64_t token) {
    auto link = std::make_unique<LocalLink>();
    std::atomic<int> done{0};
    std::thread t([&] { done = link->attach(path.c_str(), ID, token) ? 1 : 2; });
    for (int i = 0; i < 300 && !done; i++) lt.wait(10, core);
    t.join();
    return done == 1 ? std::move(link) : nullptr;
  }
  // Serves until `cond` holds (bounded).
  template <typename F> bool serveUntil(F cond) {
    for (int i = 0; i < 200; i++) {
      if (cond()) return true;
      lt.wait(10, core);
    }
    return cond();
  }
};

TEST(LocalTransport, AttachesWithTheOfferedTokenOnlyAndCarriesDatagramsBothWays) {
  LocalHub h;
  struct stat st;
  ASSERT_EQ(stat(h.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "no other user may connect";

  uint64_t token = h.offer();
  EXPECT_EQ(h.attach(token + 1), nullptr) << "wrong token";
  std::unique_ptr<LocalLink> link = h.attach(token);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(h.attach(token), nullptr) << "the token is spent";
  EXPECT_EQ(h.lt.attached(), 1u);
  EXPECT_EQ(h.c.local_attached, 1u);

  // Up: an idle report through the ring makes the station idle at the hub.
  IdleReport r;
  r.number = 1;
  r.until = 5000;
  uint8_t buf[WIRE_MAX + 1];
  ASSERT_TRUE(link->send(buf, encodeIdle(buf, ID, r)));
  EXPECT_TRUE(h.serveUntil([&] { return h.core.control("idle 7") == "idle 7 yes\nok\n"; }));

  // Down: the hub's grant for it comes through the ring, with one wake of a
  // station that said it sleeps.
  ASSERT_TRUE(link->sleep());
  h.core.tick();
  EXPECT_EQ(h.c.grants, 1u);
  uint64_t count = 0;
  ASSERT_EQ(read(link->fd(), &count, sizeof count), (ssize_t)sizeof count);
  EXPECT_EQ(count, 1u);
  ssize_t n = link->receive(buf, sizeof buf);
  Grant g;
  ASSERT_TRUE(n > 0 && decodeGrant(buf, (size_t)n, g)) << n;
  EXPECT_EQ(g.instant, 5000u);
  EXPECT_EQ(link->receive(buf, sizeof buf), -1);

  // The end of its link detaches it and leaves it to the silence bound, as
  // on UDP (no real moment picks the drop's instant); what it sent last counts.
  r.number = 2;
  r.down_done = g.seq; // the grant handled
  ASSERT_TRUE(link->send(buf, encodeIdle(buf, ID, r)));
  link.reset();
  EXPECT_TRUE(h.serveUntil([&] { return h.lt.attached() == 0; }));
  EXPECT_EQ(h.core.control("idle 7"), "idle 7 yes\nok\n");
  EXPECT_TRUE(h.core.knows(ID, stationAddr()));
  EXPECT_EQ(h.c.dropped, 0u);
}

// On a keyed hub the rings carry the wire's datagrams as they are: only the
// run's user holds them. A ring still speaks for its own station alone.
TEST(LocalTransport, RingsCarryPlainDatagramsOnAKeyedHubForTheirOwnStationOnly) {
  LocalHub h(true);
  EXPECT_EQ(h.c.auth_failed, 0u) << "the sealed HELLO registered it";
  std::unique_ptr<LocalLink> link = h.attach(h.offer());
  ASSERT_NE(link, nullptr);

  uint8_t buf[WIRE_MAX + 1];
  IdleReport r;
  r.number = 1;
  r.until = 5000;
  ASSERT_TRUE(link->send(buf, encodeIdle(buf, ID + 1, r))) << "another station's report";
  ASSERT_TRUE(link->send((const uint8_t*)"hold", 4)) << "a control command";
  ASSERT_TRUE(link->send(buf, encodeIdle(buf, ID, r)));
  EXPECT_TRUE(h.serveUntil([&] { return h.core.control("idle 7") == "idle 7 yes\nok\n"; }));
  EXPECT_EQ(h.c.auth_failed, 1u);
  EXPECT_EQ(h.c.malformed, 1u);
  EXPECT_EQ(h.core.control("clock").find("held"), std::string::npos) << "no control command from a ring";

  ASSERT_TRUE(link->sleep());
  h.core.tick();
  ssize_t n = link->receive(buf, sizeof buf);
  Grant g;
  ASSERT_TRUE(n > 0 && decodeGrant(buf, (size_t)n, g)) << "the grant comes unsealed, " << n << " bytes";
  EXPECT_EQ(g.instant, 5000u);
}

bool otherUser(int, uid_t& uid) {
  uid = getuid() + 1;
  return true;
}
bool noCredentials(int, uid_t&) { return false; }

// Root cannot be another user in a test: the check is fed other credentials.
TEST(LocalTransport, RefusesAPeerOfAnotherUser) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
  EXPECT_TRUE(samePeerUser(sv[0], getuid()));
  EXPECT_FALSE(samePeerUser(sv[0], getuid(), otherUser));
  EXPECT_FALSE(samePeerUser(sv[0], getuid(), noCredentials));

  LocalHub h;
  uint64_t token = h.offer();
  uint8_t msg[LOCAL_ATTACH_LEN];
  for (int i = 0; i < 4; i++) msg[i] = (uint8_t)(ID >> (8 * i));
  for (int i = 0; i < 8; i++) msg[4 + i] = (uint8_t)(token >> (8 * i));
  ASSERT_EQ(write(sv[1], msg, sizeof msg), (ssize_t)sizeof msg);
  EXPECT_FALSE(h.lt.attach(sv[0], getuid(), otherUser));
  ASSERT_EQ(write(sv[1], msg, sizeof msg), (ssize_t)sizeof msg);
  EXPECT_TRUE(h.lt.attach(sv[0], getuid())) << "the right user with the same token";
  close(sv[1]);
}

} // namespace
