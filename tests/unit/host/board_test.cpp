/*
 * Checks the host build's board, clock and random number code by comparing exact results. Board
 * fields are found by text search in a JSON string from the environment, and the startup banner
 * combines them with other variables and fallbacks. Code that ends the process runs in a forked
 * child, whose output and exit status the parent then examines. Environment variables are shared
 * by the whole process, so tests set or clear what they depend on. Scripted clock and random
 * sources feed known values to the base class logic.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>

#include <CoreServices.h>
#include <PortduinoBoard.h>
#include <PortduinoMeshFS.h>
#include <PortduinoRTCClock.h>
#include <QuorvelBoard.h>

#include "StubBoard.h"
#include "build_info.h"
#include "host_test_util.h"

using hosttest::runInChild;
using testing::HasSubstr;
using testing::MatchesRegex;

// An empty want covers a null document, an absent key, an unterminated string and an empty value
// alike; callers cannot tell these apart.
struct FieldCase {
  const char* json;
  const char* key;
  const char* want;
};

TEST(BoardField, ExtractsByTextSearch) {
  // In the desc row the search for chip stops at desc's value. The colon that follows belongs to
  // max_dbm, so the answer is 20 and not sx1268.
  const FieldCase cases[] = {
      {nullptr, "chip", ""},
      {"{\"max_dbm\" : 30 , \"chip\":\"sx1268\"}", "max_dbm", "30"},
      {"{\"max_dbm\" : 30 , \"chip\":\"sx1268\"}", "chip", "sx1268"},
      {"{\"max_dbm\" : 30 , \"chip\":\"sx1268\"}", "fem_part", ""},
      {"{\"max_dbm\":\"22\"}", "max_dbm", "22"},
      {"{\"fem_part\":\"skyf}", "fem_part", ""},
      // The first quoted occurrence wins, even inside another field's value.
      {"{\"desc\":\"chip\",\"max_dbm\":20,\"chip\":\"sx1268\"}", "chip", "20"},
      {"{\"chip\"}", "chip", ""},
      {"{\"max_dbm\":   17  ", "max_dbm", "17"},
      {"{\"max_dbm\":,\"chip\":\"x\"}", "max_dbm", ""},
      {"{\"chip\":\"\"}", "chip", ""},
      // Escapes are not interpreted: the value ends at the next quote.
      {"{\"chip\":\"a\\\"b\"}", "chip", "a\\"},
      {"{\"max\":1,\"max_dbm\":2}", "max_dbm", "2"},
  };
  for (const FieldCase& c : cases) {
    EXPECT_EQ(boardField(c.json, c.key), c.want) << (c.json ? c.json : "(null)") << " / " << c.key;
  }
}

TEST(BoardEnv, EnvOrFallsBackOnMissingOrEmpty) {
  unsetenv("TESSRA_TEST_ENV");
  EXPECT_STREQ(envOr("TESSRA_TEST_ENV", "fb"), "fb");
  // Set but empty counts the same as unset.
  setenv("TESSRA_TEST_ENV", "", 1);
  EXPECT_STREQ(envOr("TESSRA_TEST_ENV", "fb"), "fb");
  setenv("TESSRA_TEST_ENV", "v", 1);
  EXPECT_STREQ(envOr("TESSRA_TEST_ENV", "fb"), "v");
}

class BannerTest : public testing::Test {
protected:
  void SetUp() override {
    // Nothing restores the environment after a test, so values left by an earlier one would
    // otherwise show up in this banner.
    for (const char* v : {"TESSRA_SIM_FIRMWARE", "QUORVEL_NODE_ID", "QUORVEL_BIND_ADDR", "QUORVEL_ETHER",
                          "QUORVEL_BOARD"})
      unsetenv(v);
    portduinoVFS->mountpoint(root.path().c_str());
    ASSERT_TRUE(MeshFS.begin());
  }

  // begin() in a child that ends without flushing: what arrives was flushed by begin.
  std::string banner() {
    QuorvelBoard board;
    // The child inherits the environment and the mounted directory, while whatever begin() changes
    // in memory stays out of the parent.
    auto r = runInChild([&] {
      board.begin();
      _exit(0);
    });
    // Status 0 shows that begin() returned and _exit(0) was reached; runInChild would report 99
    // had the body itself returned.
    EXPECT_TRUE(r.exited && r.status == 0);
    return r.out;
  }

  hosttest::TempDir root;
};

TEST_F(BannerTest, PrintsBuildBoardAndStation) {
  setenv("QUORVEL_NODE_ID", "3", 1);
  setenv("TESSRA_SIM_FIRMWARE", "", 1);
  setenv("QUORVEL_BOARD", "{\"chip\":\"sx1262\",\"max_dbm\":22}", 1);
  // Comparing the whole text also rules out extra lines. The address and ether are unset here and
  // print as question marks, and the empty firmware variable prints as unpackaged.
  std::string want = std::string("Tessra: v1.17.1\n") + "commit: " + build_info::revision() + "\n" + "built: " +
                     build_info::builtAt() + "\n" + "board: quorvel SX1262\n" + "filesystem: " + root.path() + "\n" +
                     "firmware: (unpackaged)\n" + "node: 3 at ?, ether ?\n" +
                     "radio: sx1262, max 22 dBm at the connector, front end none\n";
  EXPECT_EQ(banner(), want);
  // The comparison above takes its build time from the same function, so it would accept any text;
  // the format needs its own check.
  EXPECT_THAT(build_info::builtAt(), MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} UTC"));
}

TEST_F(BannerTest, ReportsStationValuesAndFallsBackOnBadBoard) {
  setenv("TESSRA_SIM_FIRMWARE", "fw-9", 1);
  setenv("QUORVEL_NODE_ID", "12", 1);
  setenv("QUORVEL_BIND_ADDR", "127.0.0.1:4000", 1);
  setenv("QUORVEL_ETHER", "127.0.0.1:5000", 1);
  // Cut off after the chip key: the two complete fields are still read, and only chip falls back
  // to sx1262.
  setenv("QUORVEL_BOARD", "{\"fem_part\":\"sky66122\",\"max_dbm\":\"30\",\"chip\":", 1);
  std::string out = banner();
  EXPECT_THAT(out, HasSubstr("\nfirmware: fw-9\nnode: 12 at 127.0.0.1:4000, ether 127.0.0.1:5000\n"
                             "radio: sx1262, max 30 dBm at the connector, front end sky66122\n"));
  // The other variables keep their values; with no field found, the power limit prints as a
  // question mark.
  setenv("QUORVEL_BOARD", "not json", 1);
  EXPECT_THAT(banner(), HasSubstr("\nradio: sx1262, max ? dBm at the connector, front end none\n"));
}

TEST(PortduinoBoardTest, AnswersAsHostBoard) {
  PortduinoBoard b;
  EXPECT_EQ(b.getBattMilliVolts(), 4200);
  EXPECT_STREQ(b.getManufacturerName(), "Portduino");
  EXPECT_EQ(b.getStartupReason(), 0);
  mesh::MainBoard& base = b;
  EXPECT_STREQ(base.getManufacturerName(), "Portduino");
  QuorvelBoard q;
  EXPECT_STREQ(static_cast<mesh::MainBoard&>(q).getManufacturerName(), "quorvel SX1262");
}

TEST(PortduinoBoardTest, RebootFlushesAndExitsAtOnceWithZero) {
  auto r = runInChild([] {
    // Would add its line to the output if reboot() went through exit(), which runs such handlers.
    atexit([] { printf("exit handler ran\n"); });
    printf("pending line\n"); // still buffered: stdout is a pipe
    PortduinoBoard().reboot();
    printf("after reboot\n");
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "pending line\n");
}

// The stub board keeps every base body checked here.
TEST(MainBoardDefaults, AnswerAsDocumented) {
  test_support::StubBoard b;
  char buf[8] = "x";
  char reply[8] = "x";
  // NaN compares unequal even to itself, so an equality check could not work here.
  EXPECT_TRUE(std::isnan(b.getMCUTemperature()));
  EXPECT_FALSE(b.setAdcMultiplier(2.0f));
  EXPECT_EQ(b.getAdcMultiplier(), 0.0f);
  EXPECT_EQ(b.getIRQGpio(), 0xFFFFFFFFu);
  EXPECT_EQ(b.getGpio(), 0u);
  EXPECT_FALSE(b.getBootloaderVersion(buf, sizeof(buf)));
  EXPECT_FALSE(b.startOTAUpdate("id", reply));
  EXPECT_FALSE(b.setLoRaFemLnaEnabled(true));
  EXPECT_FALSE(b.canControlLoRaFemLna());
  EXPECT_FALSE(b.isLoRaFemLnaEnabled());
  EXPECT_FALSE(b.setLoRaFemPaGainEnabled(true));
  EXPECT_FALSE(b.canControlLoRaFemPaGain());
  EXPECT_FALSE(b.isLoRaFemPaGainEnabled());
  EXPECT_FALSE(b.isExternalPowered());
  EXPECT_EQ(b.getBootVoltage(), 0);
  EXPECT_EQ(b.getResetReason(), 0u);
  EXPECT_STREQ(b.getResetReasonString(3), "Not available");
  EXPECT_EQ(b.getShutdownReason(), 0);
  EXPECT_STREQ(b.getShutdownReasonString(3), "Not available");
}

TEST(RTCClockTest, OffsetFollowsSetTime) {
  PortduinoRTCClock c;
  // Read before the clock under test, so a second may tick over in between; hence the allowance of
  // one below.
  uint32_t host = (uint32_t)time(nullptr);
  uint32_t now = c.getCurrentTime();
  EXPECT_GE(now, host);
  EXPECT_LE(now, host + 1);

  for (uint32_t t : {1000u, host + 86400u, 0xFFFFFFF0u}) {
    c.setCurrentTime(t);
    uint32_t got = c.getCurrentTime();
    // Unsigned subtraction checks both directions at once: a clock one second behind t gives
    // 0xFFFFFFFF, which fails.
    EXPECT_LE((uint32_t)(got - t), 1u) << t; // only the seconds elapsed since
  }
  // Created while c is still set near the top of the 32-bit range, so a shared offset would put it
  // far from host time.
  PortduinoRTCClock other;
  EXPECT_LE((uint32_t)(other.getCurrentTime() - host), 1u); // each clock keeps its own offset
}

// Stands still unless a test moves it, so any increase seen comes from the base class.
class ScriptedClock : public mesh::RTCClock {
public:
  uint32_t now = 0;
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
};

TEST(RTCClockTest, UniqueTimeStrictlyIncreases) {
  ScriptedClock c;
  c.now = 1000;
  EXPECT_EQ(c.getCurrentTimeUnique(), 1000u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1001u);
  EXPECT_EQ(c.getCurrentTimeUnique(), 1002u);
  // Ahead of the last value handed out, 1002, so the clock's own time is used again instead of
  // last plus one.
  c.now = 2000;
  EXPECT_EQ(c.getCurrentTimeUnique(), 2000u);
  c.now = 1500; // a clock set back does not make it repeat
  EXPECT_EQ(c.getCurrentTimeUnique(), 2001u);
}

class ScriptedRNG : public mesh::RNG {
public:
  std::deque<uint8_t> bytes;
  // The queue must hold at least sz bytes, since front() on an empty deque is undefined.
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) {
      dest[i] = bytes.front();
      bytes.pop_front();
    }
  }
};

// Results match min + value % (max - min), with max excluded. Bytes 1, 2, 3, 4 form 0x04030201, or
// 67305985; modulo 3 that leaves 1, and adding min 1 gives 2. Only the last row tells the byte
// orders apart: 83886080 % 1000 is 80, while the reverse order would give 5.
TEST(RNGTest, NextIntReadsLittleEndianIntoRange) {
  struct Case {
    uint8_t b[4];
    uint32_t min, max, want;
  } cases[] = {
      {{4, 0, 0, 0}, 0, 5, 4},       // the largest value below max
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 5, 0},
      {{1, 2, 3, 4}, 1, 4, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 1, 4, 1},
      {{0, 0, 0, 5}, 0, 1000, 80},   // 0x05000000: first byte is the lowest
  };
  for (const Case& c : cases) {
    ScriptedRNG rng;
    rng.bytes.assign(c.b, c.b + 4);
    EXPECT_EQ(rng.nextInt(c.min, c.max), c.want) << c.min << ".." << c.max;
    // An empty queue shows that one call draws all four bytes.
    EXPECT_TRUE(rng.bytes.empty());
  }
}
