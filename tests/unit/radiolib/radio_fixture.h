#pragma once
// The node's radio stack over the scripted chip, on a manual clock.
#include <CustomSX1262.h>
#include <CustomSX1262Wrapper.h>
#include <Portduino.h>
#include <WholeFrameHal.h>
#include <gtest/gtest.h>

#include <memory>

#include "fake_sx1262.h"

struct TestBoard : mesh::MainBoard {
  int before = 0, after = 0;
  uint8_t startup = 0;
  uint16_t getBattMilliVolts() override { return 0; }
  const char* getManufacturerName() const override { return "test"; }
  void onBeforeTransmit() override { before++; }
  void onAfterTransmit() override { after++; }
  void reboot() override {}
  void idle(uint32_t) override {}
  uint8_t getStartupReason() const override { return startup; }
};

enum : pin_size_t { PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4 };

class RadioFixture : public ::testing::Test {
protected:
  portduino::ManualTime clock;
  std::shared_ptr<FakeSx1262> chipOwner = std::make_shared<FakeSx1262>();
  FakeSx1262& chip = *chipOwner;
  WholeFrameHal hal{SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0)};
  Module mod{&hal, PIN_NSS, PIN_DIO1, PIN_RESET, PIN_BUSY};
  CustomSX1262 radio{&mod};
  TestBoard board;
  CustomSX1262Wrapper wrapper{radio, board};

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
