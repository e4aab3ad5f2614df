#pragma once
// A request to the kernel that idle CPUs stay in their shallowest state
// (PM QoS, /dev/cpu_dma_latency) while the virtual clock runs flat out. A
// run at speed max is a chain of wake-ups, and waking a CPU from a deep
// idle state (on a VM: a halted vCPU) costs more than the work it wakes
// for. Held only while steps flow; without write access to the device
// (it is root's) the hub goes on without it.
#include <cstdint>
#include <string>

namespace zsim {

class CpuLatency {
public:
  static constexpr const char* DEVICE = "/dev/cpu_dma_latency";
  // No step for this long and the request is given back.
  static constexpr uint64_t RELEASE_AFTER_US = 100000;

  explicit CpuLatency(std::string device = DEVICE) : _device(std::move(device)) {}
  ~CpuLatency() { release(); }
  CpuLatency(const CpuLatency&) = delete;
  CpuLatency& operator=(const CpuLatency&) = delete;

  // Called after each round of the hub's work: `steps` is the clock's step
  // count, `now_us` a monotonic clock. True when it took the request.
  bool update(uint64_t steps, uint64_t now_us);
  bool held() const { return _fd >= 0; }
  // How long a wait may last so that update() gives the request back in
  // time: at most `wait_ms` (-1: no limit), or -1 when none is held.
  int waitMs(int wait_ms, uint64_t now_us) const;
  // False once the device could not be opened: it is not tried again.
  bool available() const { return _available; }
  void release();

private:
  void hold();

  std::string _device;
  int _fd = -1;
  bool _available = true;
  uint64_t _steps = 0, _last_step_us = 0;
};

} // namespace zsim
