#pragma once
// The simulation board: the host board plus the simulated station and radio
// in the banner.
#include <PortduinoBoard.h>

#include <board_field.h> // boardField, shared with the simulated chip

class QuorvelBoard : public PortduinoBoard {
public:
  const char* getManufacturerName() const override { return "quorvel SX1262"; }
  void printBanner() override;
};

// The environment variable's value when set and not empty, else fallback.
const char* envOr(const char* name, const char* fallback);
