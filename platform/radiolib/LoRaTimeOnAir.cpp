#include "LoRaTimeOnAir.h"

#include <cmath>

bool loraWantsLdro(uint8_t sf, float bwKhz) {
  if (bwKhz <= 0.0f) return false;
  double tsymMs = (double)(1u << sf) / (double)bwKhz;
  return tsymMs >= 16.38;
}

uint32_t loraTimeOnAirMicros(const LoRaFrameShape& s, size_t payloadLen) {
  if (s.sf < 5 || s.sf > 12 || s.bwKhz <= 0.0f) return 0;
  const int64_t sf = s.sf;
  const bool low = sf < 7; // SF5 and SF6 have a longer sync and no 8-bit offset
  int64_t bits = 8 * (int64_t)payloadLen + (s.crc ? 16 : 0) - 4 * sf + (low ? 0 : 8) + (s.explicitHeader ? 20 : 0);
  if (bits < 0) bits = 0;
  int64_t perBlock = 4 * (sf - ((s.ldro && !low) ? 2 : 0));
  int64_t blocks = (bits + perBlock - 1) / perBlock;
  // Whole frame in quarter symbols: preamble, sync (4.25 or 6.25), 8 header
  // symbols, then the coded payload blocks.
  int64_t quarters = 4 * (int64_t)s.preambleSymbols + (low ? 25 : 17) + 4 * 8 + 4 * blocks * s.crDenominator;
  uint64_t bwHz = (uint64_t)llround((double)s.bwKhz * 1000.0);
  uint64_t num = (uint64_t)quarters * (1ull << sf) * 1000000ull;
  uint64_t den = 4 * bwHz;
  uint64_t us = (num + den - 1) / den;
  return us > UINT32_MAX ? UINT32_MAX : (uint32_t)us;
}
