#include "LoRaTimeOnAir.h"

#include <cmath>

bool loraWantsLdro(uint8_t sf, double bwKhz) {
  if (bwKhz <= 0.0) return false;
  double tsymMs = (double)(1u << sf) / bwKhz;
  return tsymMs >= 16.38;
}

uint32_t loraTimeOnAirMicros(const LoRaFrameShape& s, size_t payloadLen) {
  if (s.sf < 5 || s.sf > 12 || s.bwKhz <= 0.0) return 0;
  const int64_t sf = s.sf;
  const bool low = sf < 7; // SF5 and SF6 have a longer sync and no 8-bit offset
  int64_t bits = 8 * (int64_t)payloadLen + (s.crc ? 16 : 0) - 4 * sf + (low ? 0 : 8) + (s.explicitHeader ? 20 : 0);
  if (bits < 0) bits = 0;
  int64_t perBlock = 4 * (sf - ((s.ldro && !low) ? 2 : 0));
  int64_t blocks = (bits + perBlock - 1) / perBlock;
  // Whole frame in quarter symbols: preamble, sync (4.25 or 6.25), 8 header
  // symbols, then the coded payload blocks.
  int64_t quarters = 4 * (int64_t)s.preambleSymbols + (low ? 25 : 17) + 4 * 8 + 4 * blocks * s.crDenominator;
  // Exact for the binary bandwidths (62.5, 125 kHz...). The thirds and
  // twelfths of 125 kHz carry rounding far below a microsecond, which must
  // not round a whole microsecond up.
  double us = (double)quarters * std::ldexp(1.0, (int)sf) * 1000.0 / (4.0 * s.bwKhz);
  us = std::ceil(us - 1e-3);
  return us >= 4294967295.0 ? UINT32_MAX : (uint32_t)us;
}
