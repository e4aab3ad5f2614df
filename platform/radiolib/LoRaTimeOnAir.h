#pragma once
// Time on air of a LoRa frame, by the SX126x formula.
#include <cstddef>
#include <cstdint>

struct LoRaFrameShape {
  uint8_t sf = 9;              // spreading factor 5..12
  double bwKhz = 125.0;        // bandwidth
  uint8_t crDenominator = 5;   // coding rate 4/5..4/8 as 5..8
  uint16_t preambleSymbols = 8;
  bool explicitHeader = true;
  bool crc = true;
  bool ldro = false;           // low-data-rate optimisation
};

// Symbol time of at least 16.38 ms wants low-data-rate optimisation.
bool loraWantsLdro(uint8_t sf, double bwKhz);

// Microseconds, rounded up.
uint32_t loraTimeOnAirMicros(const LoRaFrameShape& shape, size_t payloadLen);
