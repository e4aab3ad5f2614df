#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Arduino.h"

namespace {

int s_fired = 0;
void onEdge() { s_fired++; }

class Pins : public ::testing::Test {
protected:
  void SetUp() override {
    gpioResetAll();
    s_fired = 0;
  }
  void TearDown() override { gpioResetAll(); }
};

struct EdgeCase {
  PinEdge edge;
  std::vector<int> levels; // level written before each poll
  std::vector<int> fired;  // callbacks seen after each poll
};

TEST_F(Pins, InterruptsFireOnTheirEdge) {
  const EdgeCase cases[] = {
      {RISING, {0, 1, 1, 0, 1}, {0, 1, 1, 1, 2}},
      {FALLING, {1, 1, 0, 0, 1, 0}, {0, 0, 1, 1, 1, 2}},
      {CHANGE, {1, 1, 0, 1, 1}, {1, 1, 2, 3, 3}},
      {NOEDGE, {1, 0, 1}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    gpioResetAll();
    s_fired = 0;
    ASSERT_TRUE(gpioBind(new GPIOPin(7, "T", true)));
    attachInterrupt(7, onEdge, c.edge);
    for (size_t i = 0; i < c.levels.size(); i++) {
      digitalWrite(7, c.levels[i]);
      gpioPollInterrupts();
      EXPECT_EQ(s_fired, c.fired[i]) << "edge " << c.edge << " step " << i;
    }
  }
}

TEST_F(Pins, DetachedPinsAreNotPolled) {
  ASSERT_TRUE(gpioBind(new GPIOPin(5, "T", true)));
  attachInterrupt(5, onEdge, RISING);
  detachInterrupt(5);
  digitalWrite(5, HIGH);
  gpioPollInterrupts();
  EXPECT_EQ(s_fired, 0);
}

// A pin whose hardware reads HIGH from the start, as a radio line with an
// edge already pending would.
class HighPin : public GPIOPin {
public:
  using GPIOPin::GPIOPin;
  PinLevel readPinHardware() override {
    reads++;
    return HIGH;
  }
  int reads = 0;
};

TEST_F(Pins, EdgePendingWhenAttachedIsDelivered) {
  auto* pin = new HighPin(4, "DIO1", true);
  ASSERT_TRUE(gpioBind(pin));
  attachInterrupt(4, onEdge, RISING);
  EXPECT_EQ(pin->reads, 0); // attaching must not consume a reading
  gpioPollInterrupts();
  EXPECT_EQ(s_fired, 1);
  // A read outside the poll does not hide the level from the next poll.
  EXPECT_EQ(digitalRead(4), HIGH);
  gpioPollInterrupts();
  EXPECT_EQ(s_fired, 1);
}

TEST_F(Pins, BindingTakesOwnershipAndRefusesNumbersOutsideTheTable) {
  EXPECT_FALSE(gpioAnyBound());
  testing::internal::CaptureStdout();
  EXPECT_FALSE(gpioBind(new GPIOPin(64, "BAD"))); // deleted by the table (LeakSanitizer checks)
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "getPinNum 64 isn't smaller than max 64\n");
  EXPECT_FALSE(gpioAnyBound());

  ASSERT_TRUE(gpioBind(new GPIOPin(63, "TOP", true)));
  EXPECT_TRUE(gpioAnyBound());
  ASSERT_NE(gpioPin(63), nullptr);
  EXPECT_STREQ(gpioPin(63)->getName(), "TOP");
  // Rebinding a number replaces (and frees) the earlier pin.
  ASSERT_TRUE(gpioBind(new GPIOPin(63, "NEW", true)));
  EXPECT_STREQ(gpioPin(63)->getName(), "NEW");
  EXPECT_EQ(gpioPin(10), nullptr);
  EXPECT_EQ(digitalRead(10), LOW); // unbound pins read low
}

TEST_F(Pins, SilentPinsDoNotLog) {
  ASSERT_TRUE(gpioBind(new GPIOPin(1, "LOUD")));
  ASSERT_TRUE(gpioBind(new GPIOPin(2, "QUIET", true)));
  testing::internal::CaptureStdout();
  digitalWrite(2, HIGH);
  pinMode(2, OUTPUT);
  std::string quiet = testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  digitalWrite(1, HIGH);
  std::string loud = testing::internal::GetCapturedStdout();
  EXPECT_EQ(quiet, "");
  EXPECT_NE(loud.find("LOUD"), std::string::npos);
  EXPECT_EQ(gpioPin(2)->getPinMode(), OUTPUT);
  EXPECT_EQ(digitalRead(2), HIGH);
}

} // namespace
