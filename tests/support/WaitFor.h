#pragma once
// Bounded waits: tests poll for a condition instead of sleeping and hoping.
#include <chrono>
#include <thread>

namespace test_support {

// Calls `done` until it holds or `ms` pass, pausing `step` between calls;
// whether it held.
template <typename F>
bool waitFor(int ms, F done, std::chrono::microseconds step = std::chrono::milliseconds(2)) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

} // namespace test_support
