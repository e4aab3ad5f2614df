/*
 * Collects bytes until the buffer is full, none are available or a read fails.
 */
#include "Stream.h"

size_t Stream::readBytes(uint8_t* buffer, size_t length) {
  size_t n = 0;
  while (n < length && available() > 0) {
    int c = read();
    if (c < 0) break;
    buffer[n++] = static_cast<uint8_t>(c);
  }
  return n;
}
