#pragma once
// The node's radio stack over the scripted chip, on a manual clock.
#include <Portduino.h>
#include <gtest/gtest.h>

#include <memory>

#include "RadioStack.h"
#include "fake_sx1262.h"

using test_support::RadioStack;
enum : pin_size_t {
  PIN_NSS = RadioStack::PIN_NSS,
  PIN_RESET = RadioStack::PIN_RESET,
  PIN_BUSY = RadioStack::PIN_BUSY,
  PIN_DIO1 = RadioStack::PIN_DIO1,
};

class RadioFixture : public ::testing::Test {
protected:
  portduino::ManualTime clock;
  std::shared_ptr<FakeSx1262> chipOwner = std::make_shared<FakeSx1262>();
  FakeSx1262& chip = *chipOwner;
  RadioStack stack;
  test_support::StubBoard& board = stack.board;
  Module& mod = stack.mod;
  CustomSX1262& radio = stack.radio;
  CustomSX1262Wrapper& wrapper = stack.wrapper;

  void SetUp() override {
    portduino::setTimeSource(&clock);
    clock.advanceMillis(1000); // millis() 0 would read as "no activity yet"
    gpioResetAll();
    gpioBind(new GPIOPin(PIN_NSS, "NSS", true));
    gpioBind(new FakeResetPin(PIN_RESET, &chip));
    gpioBind(new FakeBusyPin(PIN_BUSY, &chip));
    gpioBind(new FakeDio1Pin(PIN_DIO1, &chip));
    SPI.setChip(chipOwner);
  }
  void TearDown() override {
    SPI.setChip(nullptr);
    gpioResetAll();
    portduino::setTimeSource(nullptr);
  }

  // The modem brought up and the wrapper begun, frames so far forgotten.
  void bringUp() {
    ASSERT_TRUE(radio.std_init());
    wrapper.begin();
    chip.clearFrames();
  }
  // The framework's pin poll between main-loop turns.
  void pollPins() { gpioPollInterrupts(); }
  // Into receive mode through the wrapper.
  void listen() {
    uint8_t buf[255];
    EXPECT_EQ(0, wrapper.recvRaw(buf, sizeof(buf)));
    ASSERT_TRUE(wrapper.isInRecvMode());
  }
};
