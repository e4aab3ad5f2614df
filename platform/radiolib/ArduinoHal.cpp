/*
 * Connects RadioLib's hardware interface to the emulated pins, clock and SPI device, mostly by
 * forwarding to the global Arduino functions. RADIOLIB_NC marks an unconnected pin: calls on it
 * are ignored, and reading it gives LOW. The SPI settings given to the constructor are applied at
 * each spiBeginTransaction.
 */
#include "ArduinoHal.h"

// Only the address of spi is kept, so that object must outlive this one.
ArduinoHal::ArduinoHal(SPIClass& spi, const SPISettings& spiSettings) : _spi(&spi), _spiSettings(spiSettings) {}

void ArduinoHal::init() { spiBegin(); }
void ArduinoHal::term() { spiEnd(); }

void ArduinoHal::pinMode(uint32_t pin, uint32_t mode) {
  // Tested at full width, before the cast narrows the number to 8 bits.
  if (pin == RADIOLIB_NC) return;
  ::pinMode((pin_size_t)pin, (int)mode);
}

void ArduinoHal::digitalWrite(uint32_t pin, uint32_t value) {
  if (pin == RADIOLIB_NC) return;
  ::digitalWrite((pin_size_t)pin, (int)value);
}

uint32_t ArduinoHal::digitalRead(uint32_t pin) {
  if (pin == RADIOLIB_NC) return LOW;
  return (uint32_t)::digitalRead((pin_size_t)pin);
}

void ArduinoHal::attachInterrupt(uint32_t interruptNum, void (*interruptCb)(void), uint32_t mode) {
  if (interruptNum == RADIOLIB_NC) return;
  ::attachInterrupt((pin_size_t)interruptNum, interruptCb, (int)mode);
}

void ArduinoHal::detachInterrupt(uint32_t interruptNum) {
  if (interruptNum == RADIOLIB_NC) return;
  ::detachInterrupt((pin_size_t)interruptNum);
}

uint32_t ArduinoHal::pinToInterrupt(uint32_t pin) {
  // Passing the marker on lets attachInterrupt and detachInterrupt ignore it in turn.
  if (pin == RADIOLIB_NC) return RADIOLIB_NC;
  return digitalPinToInterrupt((pin_size_t)pin);
}

// The leading :: selects the global function; without it the method would call itself.
void ArduinoHal::delay(unsigned long ms) { ::delay(ms); }
void ArduinoHal::delayMicroseconds(unsigned long us) { ::delayMicroseconds((unsigned int)us); }
unsigned long ArduinoHal::millis() { return ::millis(); }
unsigned long ArduinoHal::micros() { return ::micros(); }
void ArduinoHal::yield() { ::yield(); }

void ArduinoHal::spiBegin() { _spi->begin(); }
void ArduinoHal::spiBeginTransaction() { _spi->beginTransaction(_spiSettings); }

void ArduinoHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  for (size_t i = 0; i < len; i++) {
    // out[i] is read before in[i] is stored, so both may be the same buffer.
    uint8_t b = _spi->transfer(out[i]);
    if (in) in[i] = b;
  }
}

void ArduinoHal::spiEndTransaction() { _spi->endTransaction(); }
void ArduinoHal::spiEnd() { _spi->end(); }
