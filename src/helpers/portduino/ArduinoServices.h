#pragma once
// The mesh's millisecond clock and its (non-cryptographic) random source over
// the host framework's time and random calls.
#include <Arduino.h>
#include <CoreServices.h>

class ArduinoMillis : public mesh::MillisecondClock {
public:
  unsigned long getMillis() override { return millis(); }
};

class StdRNG : public mesh::RNG {
public:
  void begin(long seed) { randomSeed((unsigned long)seed); }
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = (uint8_t)::random(0, 256);
  }
};
