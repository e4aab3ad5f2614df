/*
 * Frames are exchanged inside the receive buffer, so a separate output buffer keeps its contents.
 */
#include "WholeFrameHal.h"

#include <cstring>

void WholeFrameHal::spiTransfer(uint8_t* out, size_t len, uint8_t* in) {
  if (out != in) memcpy(in, out, len);
  _spi->transfer(in, len); // exchanged in place
}

void WholeFrameHal::delayMicroseconds(unsigned long us) {
  if (us <= 1) return;
  ArduinoHal::delayMicroseconds(us);
}
