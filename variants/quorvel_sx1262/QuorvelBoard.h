#pragma once
// The simulation board: the host board plus the simulated station and radio
// in the banner.
#include <string>

#include <PortduinoBoard.h>

class QuorvelBoard : public PortduinoBoard {
public:
  const char* getManufacturerName() const override { return "quorvel SX1262"; }
  void printBanner() override;
};

// The value of the quoted key's field in a flat JSON object, found by text
// search (not a JSON parser); "" when absent, malformed or json is null.
std::string boardField(const char* json, const char* key);

// The environment variable's value when set and not empty, else fallback.
const char* envOr(const char* name, const char* fallback);
