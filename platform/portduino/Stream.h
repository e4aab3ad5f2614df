#pragma once
#include "Print.h"

// A byte source that is also a sink.
class Stream : public Print {
public:
  virtual int available() = 0;
  virtual int read() = 0;
  virtual int peek() = 0;
  // Reads up to `length` bytes that are available now; returns the count.
  virtual size_t readBytes(uint8_t* buffer, size_t length);
  size_t readBytes(char* buffer, size_t length) { return readBytes(reinterpret_cast<uint8_t*>(buffer), length); }

protected:
  ~Stream() = default;
};
