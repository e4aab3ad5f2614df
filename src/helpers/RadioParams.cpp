/*
 * Turns split-out text into LoRa parameters and checks them against the accepted ranges.
 */
#include "RadioParams.h"

#include <stdlib.h>

RadioParams RadioParams::fromParts(const char* const parts[], int n) {
  RadioParams r;
  r.freq = n > 0 ? strtof(parts[0], nullptr) : 0.0f;
  r.bw = n > 1 ? strtof(parts[1], nullptr) : 0.0f;
  r.sf = n > 2 ? (uint8_t)atoi(parts[2]) : 0;
  r.cr = n > 3 ? (uint8_t)atoi(parts[3]) : 0;
  return r;
}

// Limits are inclusive, and a NaN is refused because comparisons with it are false.
bool RadioParams::inRange() const {
  return freq >= FREQ_MIN_MHZ && freq <= FREQ_MAX_MHZ && sf >= SF_MIN && sf <= SF_MAX && cr >= CR_MIN &&
         cr <= CR_MAX && bw >= BW_MIN_KHZ && bw <= BW_MAX_KHZ;
}
