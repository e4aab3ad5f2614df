// The client's state directory: identity, timestamps and known repeaters.
#include <AdminApp.h>
#include <Password.h>
#include <StateDir.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../engine/EngineFixture.h"

using namespace admin;

namespace {

// Each test gets its own temporary root, and the state directory is opened one level below it, at
// a path that does not exist yet. The open must therefore create it, and files a test puts
// straight into root stay out of the state directory.
struct StateTest : ::testing::Test {
  std::string root;
  StateDir dir;
  StateTest() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/admin-state-XXXXXX";
    root = mkdtemp(tmpl);
    std::string err;
    EXPECT_TRUE(dir.open(root + "/state", err)) << err;
  }
  ~StateTest() override { system(("rm -rf '" + root + "'").c_str()); }
  // Returns only the permission bits, and 0 when stat fails, so a missing file fails a comparison
  // with 0600. An empty name gives the state directory itself.
  mode_t modeOf(const std::string& name) {
    struct stat st;
    return stat((root + "/state/" + name).c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
};

// The key bytes count up from first: 0x10 gives 10 11 12 and so on. The name carries a newline on
// purpose, and out_path is set with length byte 0, which is a known route without hops, unlike a
// default Route.
RepeaterInfo sample(uint8_t first) {
  RepeaterInfo r;
  for (int i = 0; i < 32; i++) r.key.pub_key[i] = (uint8_t)(first + i);
  r.name = "Hill\ntop";
  const uint8_t path[] = {0x11, 0x22};
  r.advert_path.set(0x02, path);
  r.out_path.set(0x00, path);
  return r;
}

} // namespace

TEST_F(StateTest, IdentityIsMadeOnceKeptPrivateAndReadBack) {
  enginetest::SeededRNG rng(3);
  mesh::LocalIdentity a, b;
  std::string err;
  // Both calls share one generator, so a second creation would draw a different key. Equal keys in
  // a and b thus show that b came from the file.
  auto make = [&rng] { return mesh::LocalIdentity(&rng); };
  ASSERT_TRUE(dir.loadOrCreateIdentity(a, make, err)) << err;
  EXPECT_EQ(0700u, modeOf(""));
  EXPECT_EQ(0600u, modeOf("identity"));
  ASSERT_TRUE(dir.loadOrCreateIdentity(b, make, err)) << err;
  EXPECT_TRUE(a.matches(b));
  EXPECT_EQ(0, memcmp(a.prv_key, b.prv_key, 64));

  // Opening the stream truncates the file to five bytes. The load must then report an error and
  // not quietly put a new identity in its place.
  std::ofstream(root + "/state/identity") << "short";
  EXPECT_FALSE(dir.loadOrCreateIdentity(b, make, err));
  EXPECT_NE(std::string::npos, err.find("damaged")) << err;
}

TEST_F(StateTest, TimestampsRiseEvenWhenTheClockStandsStillOrGoesBack) {
  // The result is the larger of the clock and the last value plus one: 1000, then 1001, then 1002
  // although the clock fell to 900.
  EXPECT_EQ(1000u, dir.nextTimestamp(1000));
  EXPECT_EQ(1001u, dir.nextTimestamp(1000));
  EXPECT_EQ(1002u, dir.nextTimestamp(900));
  StateDir again;
  std::string err;
  ASSERT_TRUE(again.open(root + "/state", err));
  EXPECT_EQ(1003u, again.nextTimestamp(1000)); // a later run goes on from there
  EXPECT_EQ(5000u, again.nextTimestamp(5000));
  EXPECT_EQ(0600u, modeOf("clock"));
}

TEST_F(StateTest, KnownRepeatersRoundTripAndBadLinesAreSkipped) {
  ASSERT_TRUE(dir.saveRepeater(sample(0x10)));
  ASSERT_TRUE(dir.saveRepeater(sample(0x20)));
  // Saving a key that is already stored replaces its entry and keeps its position, so list[0] is
  // still the 0x10 key.
  RepeaterInfo changed = sample(0x10);
  changed.out_path = Route();
  ASSERT_TRUE(dir.saveRepeater(changed));
  {
    std::ofstream f(root + "/state/repeaters", std::ios::app);
    f << "zz not a line\n" << std::string(64, 'a') << " 05aa - bad path\n";
  }
  std::vector<RepeaterInfo> list = dir.loadRepeaters();
  ASSERT_EQ(2u, list.size());
  EXPECT_TRUE(list[0].key.matches(changed.key));
  EXPECT_FALSE(list[0].out_path.known());
  EXPECT_EQ("Hill?top", list[0].name); // nothing from the air breaks a line
  EXPECT_EQ(0x02, list[1].advert_path.len);
  EXPECT_EQ(0x22, list[1].advert_path.path[1]);
  EXPECT_EQ(0, list[1].out_path.len);
  EXPECT_EQ(0600u, modeOf("repeaters"));
}

TEST(RepeaterLookup, PrefixMustBeUnique) {
  std::vector<RepeaterInfo> known = {sample(0x10), sample(0x11)};
  RepeaterInfo found;
  EXPECT_EQ(Lookup::FOUND, findByPrefix(known, "1011", found));
  EXPECT_TRUE(found.key.matches(known[0].key));
  EXPECT_EQ(Lookup::AMBIGUOUS, findByPrefix(known, "1", found));
  EXPECT_EQ(Lookup::NONE, findByPrefix(known, "ff", found));
}

TEST(PasswordSource, EnvironmentIsWipedAndLimitsHold) {
  struct Case {
    const char* env;
    // Fifteen characters are the most that is accepted, and an empty password counts as valid.
    bool ok;
  } cases[] = {{"hunter2", true}, {"", true}, {"0123456789abcde", true}, {"0123456789abcdef", false},
               {"\x02secret", false}, {"pass\tword", false}};
  for (const auto& c : cases) {
    setenv(PASSWORD_ENV, c.env, 1);
    // Pointer and length are taken before the call, because afterwards the variable is gone and
    // its bytes are zero.
    char* in_place = getenv(PASSWORD_ENV);
    size_t n = strlen(in_place);
    Password pw;
    std::string err;
    EXPECT_EQ(c.ok, readPassword("", pw, err)) << c.env;
    if (c.ok) {
      EXPECT_STREQ(c.env, pw.c_str());
    }
    EXPECT_EQ(nullptr, getenv(PASSWORD_ENV));
    for (size_t i = 0; i < n; i++) EXPECT_EQ(0, in_place[i]) << c.env;
  }
}

TEST_F(StateTest, PasswordFileFirstLineOnly) {
  std::string path = root + "/pw";
  std::ofstream(path) << "sesame\r\nsecond line\n";
  setenv(PASSWORD_ENV, "other", 1);
  Password pw;
  std::string err;
  ASSERT_TRUE(readPassword(path, pw, err)) << err;
  EXPECT_STREQ("sesame", pw.c_str());
  EXPECT_EQ(nullptr, getenv(PASSWORD_ENV)); // wiped even though the file was used
  EXPECT_FALSE(readPassword(root + "/missing", pw, err));
  EXPECT_NE(std::string::npos, err.find("cannot read the password file")) << err;
}
