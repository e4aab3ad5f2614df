/*
 * Configures the modem and judges from its latched interrupt flags whether a packet is arriving.
 * startReceive makes the chip keep the preamble and header flags, and isReceiving polls them,
 * timing each phase so that a stale flag cannot report a busy channel for ever.
 */
#include "CustomSX1262.h"

#include <Arduino.h>
#include <cstdio>

bool CustomSX1262::std_init(SPIClass* spi) {
  (void)spi;
  int16_t status = begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 1.8f, false);
  // A board without a TCXO rejects the TCXO set-up; try the crystal.
  if (status == RADIOLIB_ERR_SPI_CMD_FAILED || status == RADIOLIB_ERR_SPI_CMD_INVALID)
    status = begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, 0.0f, false);
  if (status != RADIOLIB_ERR_NONE) {
    printf("ERROR: radio init failed: %d\n", (int)status);
    fflush(stdout);
    return false;
  }
  setCRC(1, 0x1D0F, 0x1021, true);
  setCurrentLimit(140);
  setDio2AsRfSwitch(true);
  setRxBoostedGainMode(true, true);
  return true;
}

int16_t CustomSX1262::startReceive() {
  // Preamble and header events are latched for isReceiving; only a finished
  // reception drives DIO1.
  return SX1262::startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF,
                              RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_RX_DONE) | RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_PREAMBLE_DETECTED) |
                                  RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_HEADER_VALID) |
                                  RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_HEADER_ERR) | RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_CRC_ERR) |
                                  RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_TIMEOUT),
                              RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_RX_DONE), 0);
}

bool CustomSX1262::isReceiving() {
  static const uint16_t ACTIVITY = RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED | RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID |
                                   RADIOLIB_SX126X_IRQ_HEADER_VALID | RADIOLIB_SX126X_IRQ_HEADER_ERR;
  uint16_t irq = getIrqFlags();
  bool preamble = irq & RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED;
  bool header = irq & RADIOLIB_SX126X_IRQ_HEADER_VALID;
  bool hdrErr = irq & RADIOLIB_SX126X_IRQ_HEADER_ERR;
  uint32_t now = (uint32_t)millis();

  // A header error ends the reception, so it is tested first; the flags are cleared or the old
  // preamble would still count as activity.
  if (hdrErr) {
    clearIrqFlags(ACTIVITY);
    _activityAt = 0;
    _headerSeen = false;
    return false;
  }
  // The header flag was seen earlier and has since been cleared. A preamble already latched for
  // another packet is picked up by the next call.
  if (!header && _headerSeen) { // the reception with a valid header is over
    _activityAt = 0;
    _headerSeen = false;
    return false;
  }
  if (header) {
    // The clock restarts at the first poll that sees the header, so preamble time is not charged
    // to the payload limit.
    if (!_headerSeen) {
      _headerSeen = true;
      _activityAt = now;
    }
    if (now - _activityAt > _maxPayloadMillis) { // lost end of packet
      clearIrqFlags(ACTIVITY);
      _activityAt = 0;
      _headerSeen = false;
      return false;
    }
    return true;
  }
  if (preamble) {
    if (_activityAt == 0) _activityAt = now;
    // With a limit of 66, a preamble first seen at 1000 still counts at 1066 and is dropped at
    // 1067. The unsigned difference stays right when millis() wraps.
    if (now - _activityAt > _preambleMillis) { // spurious preamble
      clearIrqFlags(RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED);
      _activityAt = 0;
      return false;
    }
    return true;
  }
  _activityAt = 0;
  _headerSeen = false;
  return false;
}

bool CustomSX1262::getRxBoostedGainMode() {
  uint8_t v = 0;
  // Asks the chip, not a remembered setting; the AGC reset uses this answer to restore the gain.
  readRegister(RADIOLIB_SX126X_REG_RX_GAIN, &v, 1);
  return v == RADIOLIB_SX126X_RX_GAIN_BOOSTED;
}
