#pragma once
// The radio driver's hardware layer for this host: each SPI command reaches
// the chip as one transfer of the whole frame, and the driver's 0-1 us pauses
// cost nothing.
#include <ArduinoHal.h>

class WholeFrameHal : public ArduinoHal {
public:
  WholeFrameHal(SPIClass& spi, const SPISettings& settings) : ArduinoHal(spi, settings) {}

  void spiTransfer(uint8_t* out, size_t len, uint8_t* in) override;
  void delayMicroseconds(unsigned long us) override;
};
