/*
 * Forwards SPI transfers to the attached chip and, when there is none, delivers zeros so that
 * callers still read a defined value.
 */
#include "SPI.h"

#include <cstring>

SPIClass SPI;

uint8_t SPIClass::transfer(uint8_t data) {
  if (!_chip) return 0;
  uint8_t b = data;
  _chip->transfer(&b, &b, 1, false);
  return b;
}

void SPIClass::transfer(void* buf, size_t count) {
  if (!buf || count == 0) return;
  if (!_chip) {
    memset(buf, 0, count);
    return;
  }
  _chip->transfer(static_cast<const uint8_t*>(buf), static_cast<uint8_t*>(buf), count, false);
}

void SPIClass::transfer(const void* out, void* in, size_t count) {
  if (count == 0) return;
  if (!_chip) {
    // The caller may pass a null in to discard the reply.
    if (in) memset(in, 0, count);
    return;
  }
  _chip->transfer(static_cast<const uint8_t*>(out), static_cast<uint8_t*>(in), count, false);
}
