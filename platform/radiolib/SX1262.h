#pragma once
// The SX1262: the high-power member of the SX126x family (150-960 MHz,
// -9 to +22 dBm).
#include "SX126x.h"

class SX1262 : public SX126x {
public:
  explicit SX1262(Module* mod);

  // `freq` MHz, `bw` kHz, `cr` the coding-rate denominator 5..8, `power`
  // dBm, `preambleLength` symbols, `tcxoVoltage` 0 when no TCXO is fitted.
  int16_t begin(float freq = 434.0f, float bw = 125.0f, uint8_t sf = 9, uint8_t cr = 7, uint8_t syncWord = 0x12,
                int8_t power = 10, uint16_t preambleLength = 8, float tcxoVoltage = 1.6f,
                bool useRegulatorLDO = false);

  int16_t setFrequency(float freq) override;
  int16_t setOutputPower(int8_t power) override;

protected:
  int16_t checkOutputPower(int8_t power) override;
};
