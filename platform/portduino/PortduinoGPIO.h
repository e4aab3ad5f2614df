#pragma once
// The emulated pin table: up to PORTDUINO_NUM_PINS pins, each a GPIOPin that
// the framework owns once bound. Pins with an attached interrupt are read once
// per main-loop turn and their callback runs on the chosen edge.
#include <cstdint>

typedef uint8_t pin_size_t;
typedef void (*voidFuncPtr)();

enum PinLevel : int { LOW = 0, HIGH = 1 };
enum PinMode : int { INPUT = 0, OUTPUT = 1, INPUT_PULLUP = 2, INPUT_PULLDOWN = 3 };
enum PinEdge : int { NOEDGE = 0, CHANGE = 1, FALLING = 2, RISING = 3 };

static constexpr int PORTDUINO_NUM_PINS = 64;

class GPIOPin {
public:
  GPIOPin(pin_size_t num, const char* name, bool silent = false);
  virtual ~GPIOPin() = default;

  pin_size_t getPinNum() const { return _num; }
  const char* getName() const { return _name; }
  PinMode getPinMode() const { return _mode; }
  bool isSilent() const { return _silent; }
  void setSilent(bool silent = true) { _silent = silent; }

  virtual void setPinMode(PinMode m) { _mode = m; }
  // What the pin reads now; the base returns the stored level.
  virtual PinLevel readPinHardware() { return _level; }
  // Drives the pin; the base stores the level.
  virtual void writePin(PinLevel level) { _level = level; }

  PinLevel readPin() { return readPinHardware(); }
  void attachInterrupt(voidFuncPtr callback, PinEdge edge);
  void detachInterrupt();
  bool hasInterrupt() const { return _isr != nullptr; }
  // Reads the pin and runs the attached callback when the edge occurred.
  void refreshIfNeeded();

protected:
  PinLevel _level = LOW;

private:
  pin_size_t _num;
  const char* _name;
  PinMode _mode = INPUT;
  bool _silent;
  voidFuncPtr _isr = nullptr;
  PinEdge _edge = NOEDGE;
  PinLevel _lastSeen = LOW;
};

// Takes ownership of `pin`. A pin number outside the table is refused with
// "getPinNum %u isn't smaller than max %d" and returns false.
bool gpioBind(GPIOPin* pin);
// The bound pin with that number, or null.
GPIOPin* gpioPin(pin_size_t num);
// True once any pin was bound (the main loop then runs without a pause).
bool gpioAnyBound();
// Delivers attached interrupts; called by the framework before each loop().
void gpioPollInterrupts();
// Unbinds and deletes every pin (tests only).
void gpioResetAll();

void pinMode(pin_size_t pin, int mode);
int digitalRead(pin_size_t pin);
void digitalWrite(pin_size_t pin, int level);
void attachInterrupt(pin_size_t pin, voidFuncPtr callback, int edge);
void detachInterrupt(pin_size_t pin);
static inline pin_size_t digitalPinToInterrupt(pin_size_t pin) { return pin; }
