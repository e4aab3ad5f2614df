#include "zorvic_portduino.h"

#include "idle.h"

#include "Portduino.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace {

zorvic_t* s_chip = nullptr;
std::mutex s_mu;
unsigned int s_rises = 0;
volatile int s_dio1 = 0;
volatile int s_busy = 0;

// s_busy is written by the library's thread and read by the BUSY pin without a
// lock; atomic accesses keep that a defined single-word exchange.
void storeLevel(volatile int* level, int v) { __atomic_store_n(level, v, __ATOMIC_RELAXED); }
int loadLevel(const volatile int* level) { return __atomic_load_n(level, __ATOMIC_RELAXED); }

// Start-up cannot go on. The chip library's threads may be running already,
// so no exit handlers or static destructors run under them.
[[noreturn]] void fail(const char* fmt, const char* arg) {
  fprintf(stderr, fmt, arg);
  fflush(nullptr);
  _exit(1);
}

pin_size_t pinFromEnv(const char* name, int fallback) { return (pin_size_t)envInt(name, fallback); }

// The node cannot work without its radio pins.
void bindOrExit(GPIOPin* pin) {
  const char* name = pin->getName();
  if (!gpioBind(pin)) fail("[zorvic] could not bind the %s pin\n", name);
}

// Virtual time: the host's clock, delays and the idle wait follow the hub.
class VirtualTime : public portduino::TimeSource {
public:
  // A read moves time by a microsecond, so a loop that waits by reading the clock ends.
  uint64_t nowMicros() override { return zorvic_vt_now(1); }
  void sleepMicros(uint64_t us) override { zorvic_vt_idle(zorvic_vt_now(0) + us, -1); }
  int64_t wallSeconds() override { return (int64_t)(zorvic_vt_epoch() + zorvic_vt_now(0) / 1000000u); }
  // The reads around a yield move the clock; a system call would only cost real time.
  void yieldCpu() override {}
};

VirtualTime s_vtime;

} // namespace

// Weak: the link alone (its unit test brings its own wake-up) need not pull
// in the idle module; the node always has it.
void tvask_set_idle_hook(tvask_idle_hook_fn hook) __attribute__((weak));

namespace {

bool s_vt = false;

void idleVirtual(uint32_t max_ms, int wake_fd) {
  zorvic_vt_idle(zorvic_vt_now(0) + (uint64_t)max_ms * 1000u, wake_fd);
}

} // namespace

int envInt(const char* name, int fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  return atoi(v);
}

ZorvicLinkConfig zorvicLinkConfigFromEnv() {
  ZorvicLinkConfig c;
  c.station = envInt("QUORVEL_NODE_ID", 0);
  const char* bind = getenv("QUORVEL_BIND_ADDR");
  c.bind = bind ? bind : "127.0.0.1";
  const char* ether = getenv("QUORVEL_ETHER");
  c.ether_set = ether != nullptr;
  c.ether = ether ? ether : "";
  return c;
}

void onPin(void*, int pin, int level) {
  if (pin == ZORVIC_PIN_BUSY) {
    storeLevel(&s_busy, level);
  } else if (pin == ZORVIC_PIN_DIO1) {
    bool rising;
    {
      std::lock_guard<std::mutex> g(s_mu);
      rising = level != 0 && s_dio1 == 0;
      if (rising) s_rises++;
      s_dio1 = level;
    }
    if (rising) tvask_wake();
  }
}

void native_radio_backend_init() {
  ZorvicLinkConfig cfg = zorvicLinkConfigFromEnv();
  if (zorvic_station_open(cfg.station, cfg.bind.c_str(), cfg.ether.c_str()) != 0)
    fail("[zorvic] could not open the link to the ether at %s\n", cfg.ether_set ? cfg.ether.c_str() : "(none)");
  s_chip = zorvic_open(0, onPin, nullptr);
  if (!s_chip) fail("[zorvic] could not open chip slot %s\n", "0");
  storeLevel(&s_busy, zorvic_pin(s_chip, ZORVIC_PIN_BUSY));
  {
    std::lock_guard<std::mutex> g(s_mu);
    s_dio1 = zorvic_pin(s_chip, ZORVIC_PIN_DIO1);
  }
  if (zorvic_vt_active()) {
    s_vt = true;
    if (!tvask_set_idle_hook) fail("[zorvic] %s\n", "virtual time needs the idle module");
    portduino::setTimeSource(&s_vtime);
    tvask_set_idle_hook(idleVirtual);
  }
  SpiAccess::install(SPI, std::make_shared<SimChip>());
  bindOrExit(new NssPin(pinFromEnv("ZORVIC_PIN_NSS", 1)));
  bindOrExit(new ResetPin(pinFromEnv("ZORVIC_PIN_RESET", 2)));
  bindOrExit(new LevelPin(pinFromEnv("ZORVIC_PIN_BUSY", 3), "BUSY", &s_busy));
  bindOrExit(new Dio1Pin(pinFromEnv("ZORVIC_PIN_DIO1", 4)));
}

int SimChip::transfer(const uint8_t* out, uint8_t* in, size_t len, bool) {
  out_.assign(len, 0);
  if (out) memcpy(out_.data(), out, len);
  in_.assign(len, 0);
  zorvic_transfer(s_chip, out_.data(), len, in_.data());
  if (in) memcpy(in, in_.data(), len);
  return 0;
}

void SpiAccess::install(SPIClass& spi, std::shared_ptr<SPIChip> chip) { spi.setChip(std::move(chip)); }

void ResetPin::writePin(PinLevel level) {
  bool rising = level == HIGH && level_ == LOW;
  level_ = level;
  _level = level;
  if (rising) zorvic_reset(s_chip);
}

PinLevel LevelPin::readPinHardware() {
  if (s_vt) zorvic_vt_poll();
  return loadLevel(level_) ? HIGH : LOW;
}

PinLevel Dio1Pin::readPinHardware() {
  if (s_vt) zorvic_vt_poll();
  unsigned int rises;
  int level;
  {
    std::lock_guard<std::mutex> g(s_mu);
    rises = s_rises;
    level = s_dio1;
  }
  if (rises == seen_) {
    last_ = level ? HIGH : LOW;
    return last_;
  }
  if (last_ == HIGH) {
    last_ = LOW;
    tvask_wake();
    return LOW;
  }
  seen_ = rises;
  last_ = HIGH;
  return HIGH;
}
