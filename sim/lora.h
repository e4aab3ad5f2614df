#pragma once
// LoRa physical-layer figures shared by the simulated chip and the ether hub.
#include <cmath>
#include <cstdint>

namespace zsim {

// SX126x SetModulationParams bandwidth codes to Hz; 0 for a code the chip refuses.
inline double bandwidthHz(uint8_t code) {
  switch (code) {
  case 0x00: return 7812.5;
  case 0x08: return 10416.666666666666;
  case 0x01: return 15625.0;
  case 0x09: return 20833.333333333332;
  case 0x02: return 31250.0;
  case 0x0A: return 41666.666666666664;
  case 0x03: return 62500.0;
  case 0x04: return 125000.0;
  case 0x05: return 250000.0;
  case 0x06: return 500000.0;
  default: return 0.0;
  }
}

// The exact bandwidth of a rounded figure as the ether carries it; 0 when no code has it.
inline double bandwidthFromRoundedHz(uint32_t hz) {
  static const uint8_t codes[] = {0x00, 0x08, 0x01, 0x09, 0x02, 0x0A, 0x03, 0x04, 0x05, 0x06};
  for (uint8_t c : codes)
    if ((uint32_t)std::llround(bandwidthHz(c)) == hz) return bandwidthHz(c);
  return 0.0;
}

inline double symbolMicros(uint8_t sf, double bw_hz) {
  return std::ldexp(1.0, sf) * 1e6 / bw_hz;
}

// Time on air of one LoRa frame by the SX126x datasheet formula. `cr` is the
// coding-rate code 1..4 (4/5..4/8). Result in microseconds, rounded up.
inline uint32_t timeOnAirMicros(uint8_t sf, double bw_hz, uint8_t cr, bool ldro, bool implicit_header,
                                bool crc_on, uint16_t preamble, uint8_t payload_len) {
  double n_pre;
  double bits = 8.0 * payload_len + (crc_on ? 16.0 : 0.0) - 4.0 * sf + (implicit_header ? 0.0 : 20.0);
  double per_block;
  if (sf <= 6) {
    n_pre = preamble + 6.25;
    per_block = 4.0 * sf;
  } else {
    n_pre = preamble + 4.25;
    bits += 8.0;
    per_block = 4.0 * (ldro ? sf - 2 : sf);
  }
  double blocks = std::ceil(std::fmax(bits, 0.0) / per_block);
  double n_sym = n_pre + 8.0 + blocks * (cr + 4);
  // Long preambles at the slowest settings outlast 32 bits of microseconds.
  return (uint32_t)std::fmin(std::ceil(n_sym * symbolMicros(sf, bw_hz)), (double)UINT32_MAX);
}

// Lowest SNR (dB) at which a frame of this spreading factor is demodulated.
inline double snrThreshold(uint8_t sf) {
  if (sf == 5) return -2.5;
  if (sf == 6) return -5.0;
  return -7.5 - 2.5 * (sf - 7);
}

// Thermal noise over the channel bandwidth with a 6 dB receiver noise figure.
inline double thermalNoiseDbm(double bw_hz) { return -174.0 + 10.0 * std::log10(bw_hz) + 6.0; }

inline double dbmToMw(double dbm) { return std::pow(10.0, dbm / 10.0); }
inline double mwToDbm(double mw) { return 10.0 * std::log10(mw); }

} // namespace zsim
