// A keyed ether in process: the hub core behind its checks on a wall clock
// the test sets, the station's side of the sessions, and the run key file.
#include "ether_auth.h"
#include "hub_auth.h"
#include "hub_core.h"
#include "hub_fakes.h"
#include "station_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace hubtest;
using namespace zsim;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t S = 1000000000ull; // a second in ns
const uint64_t W = AUTH_WINDOW_NS;

uint64_t g_wall = 1767225600 * S;
uint64_t fakeWall() { return g_wall; }

RunKey testKey(uint8_t fill = 7) {
  RunKey k;
  for (size_t i = 0; i < RUN_KEY_BYTES; i++) k.bytes[i] = (uint8_t)(fill + i);
  return k;
}

Bytes seal(uint8_t dir, uint64_t binding, uint64_t instance, uint64_t counter, const Bytes& inner,
           const RunKey& key = testKey()) {
  Bytes out(inner.size() + AUTH_OVERHEAD);
  out.resize(sealEnvelope(key, dir, binding, instance, counter, inner.data(), inner.size(), out.data()));
  return out;
}

Bytes hello(uint32_t id) {
  Bytes b(WIRE_MAX);
  b.resize(encodeHello(b.data(), id));
  return b;
}

Bytes tx(uint32_t id) {
  Bytes b(WIRE_MAX), payload{1, 2, 3};
  b.resize(encodeTx(b.data(), id, frame(payload)));
  return b;
}

Bytes text(const char* t) { return Bytes(t, t + strlen(t)); }

struct KeyedHub {
  HubCounters c;
  FakeOutbox out;
  TraceFile file;
  HubAuth auth{testKey(), c, fakeWall};
  HubCore core{out, c, 1, fakeNow, fixedWall};

  KeyedHub() {
    core.setAuth(&auth);
    core.setTrace(file.f);
    core.start({});
  }
  void in(const Bytes& b, uint32_t id = 1) { core.datagram(b.data(), b.size(), addrOf(id)); }
  bool silent() const { return out.sent.empty() && out.replies.empty(); }
};

// A station datagram is taken only sealed under the run key, for its
// direction, with a counter new in its session; a session starts only with a
// recent HELLO. Whatever fails is counted and never answered.
TEST(KeyedHub, StationDatagramsPassSealedFreshAndInTheirSessionOnly) {
  g_wall = 1767225600 * S;
  const uint64_t start = g_wall;
  const uint64_t s1 = start + 1 * S; // station 1's session
  auto flipped = [](Bytes b, size_t at) { // at: from the end when past it
    b[at < b.size() ? at : b.size() - 1] ^= 1;
    return b;
  };
  struct Case {
    const char* what;
    std::function<Bytes()> first; // an earlier datagram that passes
    std::function<Bytes()> datagram;
    uint64_t HubCounters::*counter; // nullptr: it passes
  } cases[] = {
      {"a TX of the session", nullptr, [&] { return seal(AUTH_UP, 0, s1, 2, tx(1)); }, nullptr},
      {"no envelope", nullptr, [&] { return tx(1); }, &HubCounters::auth_failed},
      {"a flipped MAC byte", nullptr, [&] { return flipped(seal(AUTH_UP, 0, s1, 2, tx(1)), SIZE_MAX); },
       &HubCounters::auth_failed},
      {"a flipped body byte", nullptr, [&] { return flipped(seal(AUTH_UP, 0, s1, 2, tx(1)), 18 + 9); },
       &HubCounters::auth_failed},
      {"another key", nullptr, [&] { return seal(AUTH_UP, 0, s1, 2, tx(1), testKey(8)); },
       &HubCounters::auth_failed},
      {"the hub's direction", nullptr, [&] { return seal(AUTH_DOWN, 0, s1, 2, tx(1)); }, &HubCounters::auth_failed},
      {"cut short", nullptr, [&] { return Bytes{'Z', 'A', 1, 2}; }, &HubCounters::auth_failed},
      {"a counter already seen", nullptr, [&] { return seal(AUTH_UP, 0, s1, 1, tx(1)); }, &HubCounters::replayed},
      {"a TX of a later session without its HELLO", nullptr, [&] { return seal(AUTH_UP, 0, s1 + S, 2, tx(1)); },
       &HubCounters::replayed},
      {"a HELLO of an older session", nullptr, [&] { return seal(AUTH_UP, 0, s1 - S, 9, hello(1)); },
       &HubCounters::replayed},
      {"the old session after a new one", [&] { return seal(AUTH_UP, 0, s1 + S, 1, hello(1)); },
       [&] { return seal(AUTH_UP, 0, s1, 2, tx(1)); }, &HubCounters::replayed},
      {"a new station's HELLO", nullptr, [&] { return seal(AUTH_UP, 0, start + 2 * S, 1, hello(3)); }, nullptr},
      {"a HELLO older than the hub", nullptr, [&] { return seal(AUTH_UP, 0, start - 1, 1, hello(3)); },
       &HubCounters::replayed},
      {"a HELLO beyond now + W", nullptr, [&] { return seal(AUTH_UP, 0, start + 2 * S + W + 1, 1, hello(3)); },
       &HubCounters::replayed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_wall = start;
    KeyedHub h;
    g_wall = start + 2 * S;
    h.in(seal(AUTH_UP, 0, s1, 1, hello(1)), 1);
    h.in(seal(AUTH_UP, 0, s1, 1, hello(2)), 2); // a receiver for station 1's frames
    if (c.first) h.in(c.first(), 1);
    h.out.take();
    Bytes d = c.datagram();
    h.in(d, d.size() > 25 && d[18 + 4] == 3 ? 3 : 1);
    if (!c.counter) {
      EXPECT_FALSE(h.out.sent.empty()) << "answered or delivered";
      EXPECT_EQ(h.c.auth_failed + h.c.replayed, 0u);
    } else {
      EXPECT_TRUE(h.silent());
      EXPECT_EQ(h.c.*c.counter, 1u);
      EXPECT_EQ(h.c.auth_failed + h.c.replayed, 1u);
      EXPECT_EQ(h.c.tx, 0u);
    }
  }
}

// Captured datagrams played to a restarted hub: the old session's HELLO is
// older than the new hub, and nothing else starts a session.
TEST(KeyedHub, ARestartedHubTakesNoDatagramOfBefore) {
  g_wall = 1767225600 * S;
  std::vector<Bytes> captured = {seal(AUTH_UP, 0, g_wall + S, 1, hello(1)), seal(AUTH_UP, 0, g_wall + S, 2, tx(1))};
  {
    KeyedHub before;
    g_wall += 2 * S;
    for (const Bytes& d : captured) before.in(d);
    EXPECT_EQ(before.c.hellos, 1u);
  }
  g_wall += 3 * S;
  KeyedHub after;
  for (const Bytes& d : captured) after.in(d);
  EXPECT_TRUE(after.silent());
  EXPECT_EQ(after.c.replayed, 2u);
  EXPECT_EQ(after.c.hellos, 0u);
  g_wall += S;
  after.in(seal(AUTH_UP, 0, g_wall, 1, hello(1))); // the station's next session
  ASSERT_EQ(after.out.sent.size(), 1u);
  Envelope e;
  const Bytes& w = after.out.sent[0].bytes;
  ASSERT_TRUE(openEnvelope(testKey(), AUTH_DOWN, g_wall, w.data(), w.size(), e));
  EXPECT_EQ(e.inner[3], WIRE_WELCOME);
}

// Control requests: sealed, within W of now, after the hub's start, and new;
// the reply is bound to the request's nonce.
TEST(KeyedHub, ControlRequestsAreSealedRecentAndOnce) {
  g_wall = 1767225600 * S;
  const uint64_t start = g_wall;
  const uint64_t now = start + W + 5 * S;
  struct Case {
    const char* what;
    Bytes request;
    uint64_t HubCounters::*counter;
  } cases[] = {
      {"recent", seal(AUTH_CONTROL, 0, now - S, 0xABCDEF, text("list")), nullptr},
      {"unsealed", text("list"), &HubCounters::auth_failed},
      {"as a reply", seal(AUTH_REPLY, 0, now - S, 0xABCDEF, text("list")), &HubCounters::auth_failed},
      {"older than W", seal(AUTH_CONTROL, 0, now - W - 1, 0xABCDEF, text("list")), &HubCounters::replayed},
      {"beyond now + W", seal(AUTH_CONTROL, 0, now + W + 1, 0xABCDEF, text("list")), &HubCounters::replayed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_wall = start;
    KeyedHub h;
    g_wall = now;
    h.in(c.request);
    if (c.counter) {
      EXPECT_TRUE(h.silent());
      EXPECT_EQ(h.c.*c.counter, 1u);
      continue;
    }
    ASSERT_EQ(h.out.replies.size(), 1u);
    const std::string& r = h.out.replies[0];
    Envelope e;
    EXPECT_FALSE(openEnvelope(testKey(), AUTH_REPLY, 0xABCDEE, (const uint8_t*)r.data(), r.size(), e));
    ASSERT_TRUE(openEnvelope(testKey(), AUTH_REPLY, 0xABCDEF, (const uint8_t*)r.data(), r.size(), e));
    EXPECT_EQ(std::string((const char*)e.inner, e.len), "ok\n");
    h.in(c.request); // the same request again
    EXPECT_EQ(h.out.replies.size(), 1u);
    EXPECT_EQ(h.c.replayed, 1u);
    h.in(seal(AUTH_CONTROL, 0, start, 0x1234, text("list"))); // from before the hub's start
    EXPECT_EQ(h.c.replayed, 2u);
    EXPECT_NE(h.core.control("counters").find("auth_failed 0\nreplayed 2\n"), std::string::npos);
  }
}

// The station's side against the hub's own sealing: only what the hub sent
// this station's session, each once (in any order within the window), and a
// new hub instance only in a WELCOME.
TEST(StationAuth, TakesTheHubsDatagramsForItsSessionOnceEach) {
  g_wall = 1767225600 * S;
  HubCounters c;
  auto hubAt = std::make_unique<HubAuth>(testKey(), c, fakeWall);
  StationAuth one(testKey(), 1, fakeWall), two(testKey(), 2, fakeWall); // sessions of the same instant
  auto join = [&](HubAuth& hub, StationAuth& st, uint32_t id) {
    st.helloSending();
    Bytes h = hello(id), sealed(h.size() + AUTH_OVERHEAD);
    sealed.resize(st.seal(h.data(), h.size(), sealed.data()));
    const uint8_t* inner;
    size_t n;
    ASSERT_TRUE(hub.admit(sealed.data(), sealed.size(), inner, n));
  };
  auto down = [&](HubAuth& hub, uint8_t type, uint32_t id) {
    Bytes inner = hello(id), out(WIRE_HEADER + AUTH_OVERHEAD);
    inner[3] = type;
    out.resize(hub.sealDown(inner.data(), inner.size(), out.data()));
    return out;
  };
  auto takes = [](StationAuth& st, const Bytes& d) {
    const uint8_t* inner;
    size_t n;
    return st.open(d.data(), d.size(), inner, n);
  };
  g_wall += S;
  join(*hubAt, one, 1);
  join(*hubAt, two, 2);
  Bytes welcome = down(*hubAt, WIRE_WELCOME, 1), rx1 = down(*hubAt, WIRE_RX, 1), rx2 = down(*hubAt, WIRE_RX, 1);
  EXPECT_FALSE(takes(two, down(*hubAt, WIRE_WELCOME, 1))) << "sealed for station 1";
  EXPECT_TRUE(takes(one, welcome));
  EXPECT_TRUE(takes(one, rx2));
  EXPECT_TRUE(takes(one, rx1)) << "reordered within the window";
  EXPECT_FALSE(takes(one, rx1)) << "replayed";
  Bytes bad = down(*hubAt, WIRE_RX, 1);
  bad[20] ^= 1;
  EXPECT_FALSE(takes(one, bad));
  EXPECT_EQ(one.rejected(), 2u);

  // A restarted hub: its RX alone is no reason to trust its instance; its WELCOME is.
  g_wall += S;
  hubAt = std::make_unique<HubAuth>(testKey(), c, fakeWall);
  g_wall += S;
  one.helloSending(); // two keep-alives go unanswered
  one.helloSending();
  join(*hubAt, one, 1);
  Bytes rx = down(*hubAt, WIRE_RX, 1);
  EXPECT_FALSE(takes(one, rx));
  EXPECT_TRUE(takes(one, down(*hubAt, WIRE_WELCOME, 1)));
  EXPECT_FALSE(takes(one, welcome)) << "the old hub's";
}

TEST(StationAuth, TwoUnansweredHellosStartANewSession) {
  g_wall = 1767225600 * S;
  HubCounters c;
  HubAuth hub(testKey(), c, fakeWall);
  StationAuth st(testKey(), 1, fakeWall);
  st.helloSending();
  uint64_t first = st.session();
  EXPECT_NE(first, 0u);
  st.helloSending();
  EXPECT_EQ(st.session(), first);
  st.helloSending();
  uint64_t second = st.session();
  EXPECT_GT(second, first) << "a later session even on a clock that did not move";

  Bytes h = hello(1), sealed(h.size() + AUTH_OVERHEAD), w = hello(1), wsealed(w.size() + AUTH_OVERHEAD);
  sealed.resize(st.seal(h.data(), h.size(), sealed.data()));
  const uint8_t* inner;
  size_t n;
  ASSERT_TRUE(hub.admit(sealed.data(), sealed.size(), inner, n));
  w[3] = WIRE_WELCOME;
  wsealed.resize(hub.sealDown(w.data(), w.size(), wsealed.data()));
  ASSERT_TRUE(st.open(wsealed.data(), wsealed.size(), inner, n));
  st.helloSending(); // answered, then two unanswered
  st.helloSending();
  EXPECT_EQ(st.session(), second);
  st.helloSending(true);
  EXPECT_EQ(st.session(), second) << "an answer may be among the datagrams not read yet";
  st.helloSending();
  EXPECT_GT(st.session(), second);
}

// A run key file is 64 hex digits (and a newline) that only its owner may read.
TEST(RunKeyFile, TakesOnlyAPrivateFileOf32HexBytes) {
  const std::string hex64(64, 'a');
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    const char* error; // a part of the reason; nullptr: taken
  } cases[] = {
      {"with a newline", hex64 + "\n", 0600, nullptr},
      {"without one", std::string(32, 'F') + std::string(32, '0'), 0400, nullptr},
      {"group readable", hex64 + "\n", 0640, "mode 0640"},
      {"world readable", hex64 + "\n", 0644, "mode 0644"},
      {"short", std::string(62, 'a') + "\n", 0600, "not a 32-byte key"},
      {"long", hex64 + "ab\n", 0600, "not a 32-byte key"},
      {"not hex", std::string(63, 'a') + "g\n", 0600, "not a 32-byte key"},
      {"two newlines", hex64 + "\n\n", 0600, "not a 32-byte key"},
  };
  char dir[] = "/tmp/runkeyXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string path = std::string(dir) + "/run.key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FILE* f = fopen(path.c_str(), "w");
    fputs(c.content.c_str(), f);
    fclose(f);
    chmod(path.c_str(), c.mode);
    RunKey k;
    std::string err;
    bool ok = loadRunKey(path.c_str(), k, err);
    EXPECT_EQ(ok, c.error == nullptr) << err;
    if (c.error) {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    } else if (ok) {
      EXPECT_EQ(k.bytes[0], c.content[0] == 'a' ? 0xAA : 0xFF);
    }
    unlink(path.c_str());
  }
  RunKey k;
  std::string err;
  EXPECT_FALSE(loadRunKey(path.c_str(), k, err));
  EXPECT_NE(err.find("No such file"), std::string::npos) << err;
  rmdir(dir);
}

} // namespace
