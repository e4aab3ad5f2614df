#pragma once
// A board for tests: what a board must answer, as plain settings, and counts
// of what the radio and the command interpreter ask of it. Everything else
// keeps the base bodies.
#include <Tessra.h>

namespace test_support {

class StubBoard : public mesh::MainBoard {
public:
  uint16_t batt_milli_volts = 0;
  const char* manufacturer = "test";
  uint8_t startup_reason = 0;
  int before_tx = 0, after_tx = 0, reboots = 0, poweroffs = 0;

  uint16_t getBattMilliVolts() override;
  const char* getManufacturerName() const override;
  void onBeforeTransmit() override;
  void onAfterTransmit() override;
  void reboot() override;
  void powerOff() override;
  void idle(uint32_t max_ms) override;
  uint8_t getStartupReason() const override;
};

} // namespace test_support
