#include "target.h"

#include <sys/random.h>

#include <SPI.h>

QuorvelBoard board;
SimConsole SimSerialPort;

// The pins must match the simulated chip link's defaults (NSS 1, DIO1 4,
// RESET 2, BUSY 3). The module is never freed.
WholeFrameHal hal(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
CustomSX1262 radio(new Module(&hal, 1, 4, 2, 3));
CustomSX1262Wrapper radio_driver(radio, board);
PortduinoRTCClock rtc_clock;
SensorManager sensors;

namespace {

// Key material only; an interrupted or short getrandom is simply repeated.
class GetrandomRNG : public mesh::RNG {
public:
  void random(uint8_t* dest, size_t sz) override {
    size_t done = 0;
    while (done < sz) {
      ssize_t n = getrandom(dest + done, sz - done, 0);
      if (n > 0) done += (size_t)n;
    }
  }
};

} // namespace

bool radio_init() { return radio.std_init(); }

mesh::LocalIdentity radio_new_identity() {
  GetrandomRNG rng;
  return mesh::LocalIdentity(&rng);
}
