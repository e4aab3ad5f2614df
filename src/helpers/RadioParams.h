#pragma once
// The LoRa parameters an administrator gives as "freq,bw,sf,cr", and the
// ranges a node accepts for them.
#include <stdint.h>

struct RadioParams {
  static constexpr float FREQ_MIN_MHZ = 150.0f;
  static constexpr float FREQ_MAX_MHZ = 2500.0f;
  static constexpr float BW_MIN_KHZ = 7.0f;
  static constexpr float BW_MAX_KHZ = 500.0f;
  static constexpr uint8_t SF_MIN = 5;
  static constexpr uint8_t SF_MAX = 12;
  static constexpr uint8_t CR_MIN = 5;
  static constexpr uint8_t CR_MAX = 8;

  float freq; // MHz
  float bw;   // kHz
  uint8_t sf;
  uint8_t cr;

  // The first four of `n` split-out values, in that order; missing ones are 0
  // (and so out of range). sf and cr keep the parsed number modulo 256.
  static RadioParams fromParts(const char* const parts[], int n);

  bool inRange() const;
};
