/*
 * Adds the SX1262's frequency and power limits and its amplifier set-up to the common SX126x
 * driver. begin() runs the shared start-up first, because that resets the chip, and then applies
 * frequency, bandwidth, spreading factor and power, stopping at the first error.
 */
#include "SX1262.h"

SX1262::SX1262(Module* mod) : SX126x(mod) {}

int16_t SX1262::begin(float freq, float bw, uint8_t sf, uint8_t cr, uint8_t syncWord, int8_t power,
                      uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO) {
  int16_t st = SX126x::begin(cr, syncWord, preambleLength, tcxoVoltage, useRegulatorLDO);
  if (st != RADIOLIB_ERR_NONE) return st;
  // Zero makes setFrequency run the image calibration again, even for the frequency used before
  // the reset.
  _imageCalFreqMHz = 0.0f; // a fresh chip is calibrated for another band
  st = setFrequency(freq);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setBandwidth(bw);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setSpreadingFactor(sf);
  if (st != RADIOLIB_ERR_NONE) return st;
  return setOutputPower(power);
}

int16_t SX1262::setFrequency(float freq) {
  // The negated range also turns NaN away.
  if (!(freq >= 150.0f && freq <= 960.0f)) return RADIOLIB_ERR_INVALID_FREQUENCY;
  return SX126x::setFrequency(freq);
}

int16_t SX1262::checkOutputPower(int8_t power) {
  return (power >= -9 && power <= 22) ? RADIOLIB_ERR_NONE : RADIOLIB_ERR_INVALID_OUTPUT_POWER;
}

int16_t SX1262::setOutputPower(int8_t power) {
  int16_t st = checkOutputPower(power);
  if (st != RADIOLIB_ERR_NONE) return st;
  // SetPaConfig resets the over-current limit; keep the one in force.
  uint8_t ocp = 0;
  // This has to be read before setPaConfig, and the write-back has to come after it.
  st = readRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setPaConfig(0x04, 0x07, 0x00, 0x01); // +22 dBm table of the SX1262
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setTxParams(power, RADIOLIB_SX126X_PA_RAMP_200U);
  if (st != RADIOLIB_ERR_NONE) return st;
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &ocp, 1);
}
