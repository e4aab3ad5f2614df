#pragma once
// The Linux host as the node's board.
#include <Tessra.h>

class PortduinoBoard : public mesh::MainBoard {
public:
  uint16_t getBattMilliVolts() override { return 4200; }
  const char* getManufacturerName() const override { return "Portduino"; }
  // Flushes the C streams and ends the process at once with status 0.
  void reboot() override;
  void idle(uint32_t max_ms) override;
  uint8_t getStartupReason() const override { return 0; }

  // Prints the banner, then flushes it out ahead of any console output
  // (which bypasses stdio).
  virtual void begin();
  virtual void printBanner();
};
