/*
 * Checks millis(), micros(), the delays and random(). Most clock tests install a manual source, so
 * time moves only when a test or a delay moves it and results can be compared exactly. One test
 * uses the host clock and can only check order and lower bounds.
 */
#include <gtest/gtest.h>

#include <climits>

#include "Arduino.h"
#include "Portduino.h"

namespace {

class ManualClock : public ::testing::Test {
protected:
  void SetUp() override { portduino::setTimeSource(&clock); }
  // The source is process-wide, and `clock` dies with the fixture, so it has to be uninstalled
  // here.
  void TearDown() override { portduino::setTimeSource(nullptr); }
  portduino::ManualTime clock;
};

TEST_F(ManualClock, MillisAndMicrosFollowTheSource) {
  EXPECT_EQ(millis(), 0u);
  clock.advanceMicros(999);
  EXPECT_EQ(millis(), 0u);
  EXPECT_EQ(micros(), 999u);
  clock.advanceMicros(1);
  EXPECT_EQ(millis(), 1u);
  clock.advanceMillis(5000);
  EXPECT_EQ(millis(), 5001u);
}

TEST_F(ManualClock, DelaysSleepThroughTheSource) {
  delay(250);
  EXPECT_EQ(millis(), 250u);
  delayMicroseconds(1500);
  // 250 ms plus 1500 us is 251500 us.
  EXPECT_EQ(micros(), 251500u);
  delay(0);
  EXPECT_EQ(micros(), 251500u);
}

TEST_F(ManualClock, InstallingASourceRestartsTheEpoch) {
  clock.advanceMillis(100);
  portduino::ManualTime other;
  other.advanceMillis(1000000);
  portduino::setTimeSource(&other);
  // The new source already reads 1000000 ms, but time counts from its installation.
  EXPECT_EQ(millis(), 0u);
  other.advanceMillis(3);
  EXPECT_EQ(millis(), 3u);
}

TEST(HostClock, NeverDecreases) {
  portduino::setTimeSource(nullptr);
  unsigned long lastMs = millis(), lastUs = micros();
  for (int i = 0; i < 20000; i++) {
    unsigned long ms = millis(), us = micros();
    ASSERT_GE(ms, lastMs);
    ASSERT_GE(us, lastUs);
    lastMs = ms;
    lastUs = us;
  }
  delay(2);
  EXPECT_GE(millis(), lastMs + 2);
}

TEST(Random, SeededSequenceRepeatsAndStaysInRange) {
  randomSeed(42);
  long first[16];
  for (long& v : first) {
    v = random(0, 256);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 256);
  }
  randomSeed(42);
  for (long v : first) EXPECT_EQ(random(0, 256), v);

  for (int i = 0; i < 1000; i++) {
    long v = random(-5, 5);
    ASSERT_GE(v, -5);
    ASSERT_LT(v, 5);
    ASSERT_LT(random(3), 3);
  }
  // Extreme bounds must not overflow.
  long wide = random(LONG_MIN, LONG_MAX);
  // The span between these bounds does not fit in a long.
  EXPECT_LT(wide, LONG_MAX);
}

// An empty or reversed range yields its lower bound, which is 0 for the one-argument form.
TEST(Random, EmptyRanges) {
  EXPECT_EQ(random(0), 0);
  EXPECT_EQ(random(-7), 0);
  EXPECT_EQ(random(9, 9), 9);
  EXPECT_EQ(random(9, 2), 9);
}

} // namespace
