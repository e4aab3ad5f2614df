/*
 * Frames each command for the chip and exchanges it over SPI within one chip-select window. The
 * public stream calls only choose direction and command form; transferStream builds the frame in
 * _frame, exchanges it in place and checks the status bytes that come back. _frame and _lastStatus
 * are shared by all transfers of the object, so one frame must finish before the next starts.
 * init() must run before the first transfer.
 */
#include "Module.h"

#include <cstring>

Module::Module(ArduinoHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio)
    : hal(hal), _cs(cs), _irq(irq), _rst(rst), _gpio(gpio) {}

void Module::init() {
  hal->init();
  hal->pinMode(_cs, hal->GpioModeOutput);
  hal->digitalWrite(_cs, hal->GpioLevelHigh);
  hal->pinMode(_irq, hal->GpioModeInput);
  hal->pinMode(_gpio, hal->GpioModeInput);
  hal->pinMode(_rst, hal->GpioModeOutput);
}

void Module::term() { hal->term(); }

int16_t Module::waitForBusyLow(unsigned long timeoutMs) {
  if (_gpio == RADIOLIB_NC) return RADIOLIB_ERR_NONE;
  unsigned long start = hal->millis();
  // BUSY usually falls within microseconds: spin first, then sleep in small
  // steps so a long calibration does not burn a core.
  for (unsigned spins = 0; hal->digitalRead(_gpio) != hal->GpioLevelLow; spins++) {
    // The unsigned difference stays right when the counter wraps at the width of unsigned long.
    if (hal->millis() - start >= timeoutMs) return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
    if (spins < 64) hal->yield();
    else hal->delayMicroseconds(100);
  }
  return RADIOLIB_ERR_NONE;
}

int16_t Module::statusToError(uint8_t status) {
  // The command status is in bits 3:1: 0x26 >> 1 is 0x13, and masked it gives 3, a timeout.
  switch ((status >> 1) & 0x07) {
  case 0x3: return RADIOLIB_ERR_SPI_CMD_TIMEOUT;
  case 0x4: return RADIOLIB_ERR_SPI_CMD_INVALID;
  case 0x5: return RADIOLIB_ERR_SPI_CMD_FAILED;
  default: return RADIOLIB_ERR_NONE; // 0x2 data available, 0x6 TX done, reserved values
  }
}

int16_t Module::transferStream(const uint8_t* cmd, size_t cmdLen, bool write, const uint8_t* dataOut, uint8_t* dataIn,
                               size_t len, bool waitForGpio, bool verify) {
  const size_t statusLen = write ? 0 : 1;
  // Reading one register byte takes 3 + 1 + 1 = 5 bytes, with the data at _frame[4].
  const size_t total = cmdLen + statusLen + len;
  if (cmdLen == 0 || total > MAX_FRAME) return RADIOLIB_ERR_SPI_FRAME_TOO_LONG;
  memcpy(_frame, cmd, cmdLen);
  if (write) {
    if (len) memcpy(_frame + cmdLen, dataOut, len);
  } else {
    memset(_frame + cmdLen, 0x00, statusLen + len); // NOP
  }

  if (waitForGpio) {
    int16_t st = waitForBusyLow(spiTimeoutMs);
    if (st != RADIOLIB_ERR_NONE) return st;
  }

  hal->spiBeginTransaction();
  hal->digitalWrite(_cs, hal->GpioLevelLow);
  hal->spiTransfer(_frame, total, _frame);
  hal->digitalWrite(_cs, hal->GpioLevelHigh);
  hal->spiEndTransaction();

  // The copy comes before the status check, so dataIn is overwritten even when an error is
  // returned.
  if (!write && len) memcpy(dataIn, _frame + cmdLen + statusLen, len);
  // A one-byte frame has no second answer, so its status is recorded as 0.
  _lastStatus = total > 1 ? _frame[1] : 0;

  if (verify) {
    // The chip clocks out its status while taking the command in, so a
    // failure of the previous command shows here as well as one of this.
    const size_t statusEnd = write ? total : cmdLen + statusLen;
    // On a read the check stops before the data, whose bytes could look like a failing status; on
    // a write every answer after the first is status.
    for (size_t i = 1; i < statusEnd; i++) {
      int16_t st = statusToError(_frame[i]);
      if (st != RADIOLIB_ERR_NONE) return st;
    }
  }
  return RADIOLIB_ERR_NONE;
}

int16_t Module::SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len, bool waitForGpio,
                               bool verify) {
  return transferStream(cmd, cmdLen, true, data, nullptr, len, waitForGpio, verify);
}

int16_t Module::SPIwriteStream(uint8_t cmd, const uint8_t* data, size_t len, bool waitForGpio, bool verify) {
  return transferStream(&cmd, 1, true, data, nullptr, len, waitForGpio, verify);
}

int16_t Module::SPIreadStream(const uint8_t* cmd, size_t cmdLen, uint8_t* data, size_t len, bool waitForGpio,
                              bool verify) {
  return transferStream(cmd, cmdLen, false, nullptr, data, len, waitForGpio, verify);
}

int16_t Module::SPIreadStream(uint8_t cmd, uint8_t* data, size_t len, bool waitForGpio, bool verify) {
  return transferStream(&cmd, 1, false, nullptr, data, len, waitForGpio, verify);
}
