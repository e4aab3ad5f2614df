#pragma once
// The framework's start-up and its replaceable time source.
#include <cstdint>
#include <string>

// Hooks the program provides. portduinoSetup has an empty default.
void portduinoSetup();
void setup();
void loop();

namespace portduino {

struct Options {
  std::string fsdir; // empty: HOME/.portduino/default
  bool erase = false;
};

// Parses argv. On a bad option or a missing argument returns false with a
// message in `err`.
bool parseOptions(int argc, char** argv, Options& opts, std::string& err);
extern const char* const USAGE;

// Chooses the root directory (creating HOME/.portduino/default with mode 0700
// when no directory is given), prints the start-up line, erases the contents
// when asked and mounts it as portduinoVFS's mount point. False with a
// message in `err` when the root cannot be used.
bool prepareRoot(const Options& opts, std::string& root, std::string& err);

// Everything main() does; returns only on a start-up failure (status 1).
int run(int argc, char** argv);

// Monotonic time as the framework sees it. Tests replace it to move time
// without sleeping.
class TimeSource {
public:
  virtual ~TimeSource() = default;
  virtual uint64_t nowMicros() = 0;          // since an arbitrary start
  virtual void sleepMicros(uint64_t us) = 0; // delay()
  // Seconds since 1970 for the node clock: the host's, unless a source says otherwise.
  virtual int64_t wallSeconds();
  // yield(): give the CPU away. A clock that moves only by reads has nothing to wait for.
  virtual void yieldCpu();
};
// The current source's wall-clock seconds.
int64_t wallSeconds();
// Installs `src` (null restores the host's monotonic clock) and restarts the
// epoch of millis()/micros() at its current time.
void setTimeSource(TimeSource* src);

// A TimeSource that moves only when told to; sleeping advances it.
class ManualTime : public TimeSource {
public:
  uint64_t nowMicros() override { return _now; }
  void sleepMicros(uint64_t us) override { _now += us; }
  void advanceMillis(uint64_t ms) { _now += ms * 1000; }
  void advanceMicros(uint64_t us) { _now += us; }

private:
  uint64_t _now = 0;
};

} // namespace portduino
