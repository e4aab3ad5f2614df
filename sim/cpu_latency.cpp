#include "cpu_latency.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace zsim {

void CpuLatency::update(uint64_t steps, uint64_t now_us) {
  if (steps != _steps) {
    _steps = steps;
    _last_step_us = now_us;
    if (!held() && _available) hold();
    return;
  }
  if (held() && now_us - _last_step_us > RELEASE_AFTER_US) release();
}

void CpuLatency::hold() {
  _fd = open(_device.c_str(), O_WRONLY | O_CLOEXEC);
  if (_fd < 0) {
    _available = false;
    return;
  }
  // The request lasts while the descriptor is open: 0 µs of exit latency.
  int32_t us = 0;
  if (write(_fd, &us, sizeof us) != (ssize_t)sizeof us) {
    close(_fd);
    _fd = -1;
    _available = false;
  }
}

void CpuLatency::release() {
  if (_fd < 0) return;
  close(_fd);
  _fd = -1;
}

} // namespace zsim
