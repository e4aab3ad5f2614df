#pragma once
// A fixed-window event counter: at most `maximum` events per window of
// `secs` seconds, a window starting at the first event after the last one ended.
#include <stdint.h>

class RateLimiter {
public:
  RateLimiter(uint16_t maximum, uint32_t secs) : _start_timestamp(0), _secs(secs), _maximum(maximum), _count(0) {}

  bool allow(uint32_t now) {
    if (now < (uint32_t)(_start_timestamp + _secs)) {
      _count++; // refused calls count too
      return _count <= _maximum;
    }
    _start_timestamp = now;
    _count = 1;
    return true;
  }

private:
  uint32_t _start_timestamp;
  uint32_t _secs;
  uint16_t _maximum;
  uint16_t _count;
};
