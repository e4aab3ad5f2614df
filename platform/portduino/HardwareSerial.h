#pragma once
#include "Stream.h"

// Data bits, parity and stop bits of a serial line; only 8-N-1 matters here.
static constexpr uint32_t SERIAL_8N1 = 0x800001c;

class HardwareSerial : public Stream {
public:
  virtual void begin(unsigned long baud) { begin(baud, SERIAL_8N1); }
  virtual void begin(unsigned long baud, uint32_t config) { (void)baud; (void)config; }
  virtual void end() {}
  virtual explicit operator bool() { return true; }

protected:
  ~HardwareSerial() = default;
};
