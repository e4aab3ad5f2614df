/*
 * Supplies millis, micros, delay and yield from a replaceable time source. Readings count from an
 * epoch, fixed at the first reading or whenever setTimeSource installs a source. Source, epoch and
 * started flag are atomics, so a reading takes the mutex only while no epoch exists; delays and
 * yields go straight to the source.
 */
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <sched.h>

#include "Arduino.h"
#include "Portduino.h"

namespace {

// The host's monotonic clock: the wall clock may step back, these must not.
class HostTime : public portduino::TimeSource {
public:
  uint64_t nowMicros() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  }
  void sleepMicros(uint64_t us) override {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(us / 1000000u);
    until.tv_nsec += static_cast<long>(us % 1000000u) * 1000;
    // tv_nsec must stay below one second: 0.9 s plus a 200 ms sleep makes 1.1 s, carried as one
    // second and 0.1 s.
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    // The deadline is absolute, so a sleep broken by a signal resumes towards the same instant
    // instead of starting over.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
};

HostTime s_host;
std::atomic<portduino::TimeSource*> s_source{&s_host};
std::atomic<bool> s_started{false};
std::atomic<uint64_t> s_epoch{0};
std::mutex s_epoch_mu;

uint64_t elapsedMicros() {
  portduino::TimeSource* src = s_source.load(std::memory_order_acquire);
  if (!s_started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s_epoch_mu);
    // Another thread may have set the epoch while this one waited for the lock.
    if (!s_started.load(std::memory_order_relaxed)) {
      s_epoch.store(src->nowMicros(), std::memory_order_relaxed);
      // Stored last with release order, so a thread that sees true also sees the epoch.
      s_started.store(true, std::memory_order_release);
    }
  }
  uint64_t now = src->nowMicros();
  uint64_t epoch = s_epoch.load(std::memory_order_relaxed);
  // If setTimeSource runs in between, the epoch can be later than the reading; 0 replaces a huge
  // wrapped difference.
  return now > epoch ? now - epoch : 0;
}

} // namespace

namespace portduino {

int64_t TimeSource::wallSeconds() { return (int64_t)time(nullptr); }

void TimeSource::yieldCpu() { sched_yield(); }

int64_t wallSeconds() { return s_source.load(std::memory_order_acquire)->wallSeconds(); }

void setTimeSource(TimeSource* src) {
  std::lock_guard<std::mutex> lock(s_epoch_mu);
  // Only the pointer is kept, so the source must live at least until another one is installed.
  if (!src) src = &s_host;
  s_source.store(src, std::memory_order_release);
  s_epoch.store(src->nowMicros(), std::memory_order_relaxed);
  s_started.store(true, std::memory_order_release);
}

} // namespace portduino

unsigned long micros() { return static_cast<unsigned long>(elapsedMicros()); }
// Dividing before narrowing lets a 32-bit result run about 49 days before it wraps, not 71
// minutes.
unsigned long millis() { return static_cast<unsigned long>(elapsedMicros() / 1000u); }

void delay(unsigned long ms) {
  if (ms == 0) return;
  s_source.load(std::memory_order_acquire)->sleepMicros(static_cast<uint64_t>(ms) * 1000u);
}

void delayMicroseconds(unsigned int us) {
  if (us == 0) return;
  s_source.load(std::memory_order_acquire)->sleepMicros(us);
}

void yield() { s_source.load(std::memory_order_acquire)->yieldCpu(); }
