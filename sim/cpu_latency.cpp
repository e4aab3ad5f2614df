/*
 * Opens the latency device when the step count moves and closes it once steps have stood still too
 * long; a failed open or write ends all further tries.
 */
#include "cpu_latency.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace zsim {

bool CpuLatency::update(uint64_t steps, uint64_t now_us) {
  if (steps != _steps) {
    _steps = steps;
    _last_step_us = now_us;
    if (held() || !_available) return false;
    hold();
    return held();
  }
  if (held() && now_us - _last_step_us > RELEASE_AFTER_US) release();
  return false;
}

int CpuLatency::waitMs(int wait_ms, uint64_t now_us) const {
  if (!held()) return wait_ms;
  // One µs past the limit, as update() releases only when strictly more has passed. Rounded up to
  // whole ms: 100001 µs left gives 101.
  uint64_t due = _last_step_us + RELEASE_AFTER_US + 1;
  int left = now_us >= due ? 0 : (int)((due - now_us + 999) / 1000);
  return wait_ms < 0 || left < wait_ms ? left : wait_ms;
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
