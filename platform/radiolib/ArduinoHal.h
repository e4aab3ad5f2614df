#pragma once
// The driver's hardware layer over the host framework: pins, interrupts,
// timing and the SPI device. Subclasses change single operations.
#include <Arduino.h>
#include <SPI.h>
#include <cstddef>
#include <cstdint>

// A pin that is not wired.
#define RADIOLIB_NC (0xFFFFFFFFu)

class ArduinoHal {
public:
  explicit ArduinoHal(SPIClass& spi, const SPISettings& spiSettings = SPISettings(2000000, MSBFIRST, SPI_MODE0));
  virtual ~ArduinoHal() = default;

  const uint32_t GpioModeInput = INPUT;
  const uint32_t GpioModeOutput = OUTPUT;
  const uint32_t GpioLevelLow = LOW;
  const uint32_t GpioLevelHigh = HIGH;
  const uint32_t GpioInterruptRising = RISING;
  const uint32_t GpioInterruptFalling = FALLING;

  virtual void init();
  virtual void term();

  virtual void pinMode(uint32_t pin, uint32_t mode);
  virtual void digitalWrite(uint32_t pin, uint32_t value);
  virtual uint32_t digitalRead(uint32_t pin);
  virtual void attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode);
  virtual void detachInterrupt(uint32_t interruptNum);
  virtual uint32_t pinToInterrupt(uint32_t pin);

  virtual void delay(unsigned long ms);
  virtual void delayMicroseconds(unsigned long us);
  virtual unsigned long millis();
  virtual unsigned long micros();
  virtual void yield();

  virtual void spiBegin();
  virtual void spiBeginTransaction();
  // Exchanges `len` bytes: `out` goes to the chip, the chip's answer lands in
  // `in` (which may be `out`). The base sends one byte per SPI transfer.
  virtual void spiTransfer(uint8_t* out, size_t len, uint8_t* in);
  virtual void spiEndTransaction();
  virtual void spiEnd();

protected:
  SPIClass* _spi;
  SPISettings _spiSettings;
};
