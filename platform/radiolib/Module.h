#pragma once
// A radio chip on the SPI bus: its hardware layer and its four lines (chip
// select, interrupt, reset, BUSY), and the framing of one SPI command.
#include <cstddef>
#include <cstdint>

#include "ArduinoHal.h"
#include "RadioLibStatus.h"

class Module {
public:
  Module(ArduinoHal* hal, uint32_t cs, uint32_t irq, uint32_t rst, uint32_t gpio);

  ArduinoHal* hal;

  // Longest wait for BUSY to fall before a command.
  unsigned long spiTimeoutMs = 1000;

  // Sets the pin modes and raises chip select; starts the SPI device.
  void init();
  void term();

  uint32_t getCs() const { return _cs; }
  uint32_t getIrq() const { return _irq; }
  uint32_t getRst() const { return _rst; }
  uint32_t getGpio() const { return _gpio; }

  // One command frame in the SX126x layout:
  //   write: cmd bytes, then `len` data bytes;
  //   read:  cmd bytes, one NOP whose answer is a status byte, then `len`
  //          NOPs whose answers are the data.
  // The chip answers the first byte with an undefined value and every byte up
  // to the data with its status byte. `waitForGpio` waits for BUSY low first;
  // `verify` turns a command status of timeout, processing error or failure
  // in those status bytes into RADIOLIB_ERR_SPI_CMD_*.
  int16_t SPIwriteStream(const uint8_t* cmd, size_t cmdLen, const uint8_t* data, size_t len, bool waitForGpio = true,
                         bool verify = true);
  int16_t SPIwriteStream(uint8_t cmd, const uint8_t* data, size_t len, bool waitForGpio = true, bool verify = true);
  int16_t SPIreadStream(const uint8_t* cmd, size_t cmdLen, uint8_t* data, size_t len, bool waitForGpio = true,
                        bool verify = true);
  int16_t SPIreadStream(uint8_t cmd, uint8_t* data, size_t len, bool waitForGpio = true, bool verify = true);

  // Waits until BUSY reads low; RADIOLIB_ERR_SPI_CMD_TIMEOUT after spiTimeoutMs.
  int16_t waitForBusyLow(unsigned long timeoutMs);

  // Status byte of the last frame (the answer to its second byte), 0 if none.
  uint8_t getLastStatus() const { return _lastStatus; }

  // What a status byte's command-status field means for the driver.
  static int16_t statusToError(uint8_t status);

  static constexpr size_t MAX_FRAME = 264;

private:
  int16_t transferStream(const uint8_t* cmd, size_t cmdLen, bool write, const uint8_t* dataOut, uint8_t* dataIn,
                         size_t len, bool waitForGpio, bool verify);

  uint32_t _cs, _irq, _rst, _gpio;
  uint8_t _lastStatus = 0;
  uint8_t _frame[MAX_FRAME];
};
