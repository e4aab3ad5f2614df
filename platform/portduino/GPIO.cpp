/*
 * Keeps a table of pins indexed by number and routes the Arduino-style pin calls to the bound
 * GPIOPin. gpioBind fills a slot and takes over the object; the global pin functions find it
 * through lookup, and do nothing or read LOW when there is no pin. Interrupts are polled, not
 * asynchronous: gpioPollInterrupts walks the table, and a pin with a callback compares a fresh
 * reading with the one it saw last. A pulse that begins and ends between two polls therefore goes
 * unnoticed.
 */
#include "PortduinoGPIO.h"

#include "Arduino.h"

namespace {

GPIOPin* s_pins[PORTDUINO_NUM_PINS];
// Lets the poll return at once while nothing is bound; gpioBind sets it and gpioResetAll clears
// it.
bool s_anyBound = false;

GPIOPin* lookup(pin_size_t num) {
  if (num >= PORTDUINO_NUM_PINS) {
    portduinoLog("getPinNum %u isn't smaller than max %d", static_cast<unsigned>(num), PORTDUINO_NUM_PINS);
    return nullptr;
  }
  return s_pins[num];
}

} // namespace

GPIOPin::GPIOPin(pin_size_t num, const char* name, bool silent)
    : _num(num), _name(name ? name : ""), _silent(silent) {}

void GPIOPin::attachInterrupt(voidFuncPtr callback, PinEdge edge) {
  // The level last seen is kept (LOW before the first poll), so an edge that
  // is pending when the callback is attached is still delivered.
  _isr = callback;
  _edge = edge;
}

void GPIOPin::detachInterrupt() {
  _isr = nullptr;
  _edge = NOEDGE;
}

void GPIOPin::refreshIfNeeded() {
  if (!_isr) return;
  PinLevel now = readPinHardware();
  PinLevel was = _lastSeen;
  // Stored before the callback runs, so a poll made from inside the callback compares with the new
  // level and does not deliver the same edge twice.
  _lastSeen = now;
  bool fire = false;
  switch (_edge) {
  case RISING: fire = was == LOW && now == HIGH; break;
  case FALLING: fire = was == HIGH && now == LOW; break;
  case CHANGE: fire = was != now; break;
  default: break;
  }
  if (fire && _isr) _isr();
}

bool gpioBind(GPIOPin* pin) {
  if (!pin) return false;
  pin_size_t num = pin->getPinNum();
  if (num >= PORTDUINO_NUM_PINS) {
    portduinoLog("getPinNum %u isn't smaller than max %d", static_cast<unsigned>(num), PORTDUINO_NUM_PINS);
    delete pin; // ownership was handed over either way
    return false;
  }
  // Binding the same object again must not delete it. A different pin with this number destroys
  // the old one, so pointers obtained earlier from gpioPin become invalid.
  if (s_pins[num] && s_pins[num] != pin) delete s_pins[num];
  s_pins[num] = pin;
  s_anyBound = true;
  return true;
}

GPIOPin* gpioPin(pin_size_t num) { return num < PORTDUINO_NUM_PINS ? s_pins[num] : nullptr; }

bool gpioAnyBound() { return s_anyBound; }

void gpioPollInterrupts() {
  if (!s_anyBound) return;
  for (int i = 0; i < PORTDUINO_NUM_PINS; i++) {
    // Re-read the slot each time: a callback may rebind or unbind pins.
    if (s_pins[i] && s_pins[i]->hasInterrupt()) s_pins[i]->refreshIfNeeded();
  }
}

void gpioResetAll() {
  for (auto& p : s_pins) {
    delete p;
    p = nullptr;
  }
  s_anyBound = false;
}

void pinMode(pin_size_t pin, int mode) {
  GPIOPin* p = lookup(pin);
  if (!p) return;
  // A mode outside the enumeration, such as 7, becomes INPUT before the cast.
  if (mode < INPUT || mode > INPUT_PULLDOWN) mode = INPUT;
  p->setPinMode(static_cast<PinMode>(mode));
  if (!p->isSilent()) portduinoLog("GPIO %s (%u) mode %d", p->getName(), static_cast<unsigned>(pin), mode);
}

int digitalRead(pin_size_t pin) {
  GPIOPin* p = lookup(pin);
  return p ? p->readPin() : LOW;
}

void digitalWrite(pin_size_t pin, int level) {
  GPIOPin* p = lookup(pin);
  if (!p) return;
  PinLevel l = level ? HIGH : LOW;
  p->writePin(l);
  if (!p->isSilent()) portduinoLog("GPIO %s (%u) set %d", p->getName(), static_cast<unsigned>(pin), static_cast<int>(l));
}

void attachInterrupt(pin_size_t pin, voidFuncPtr callback, int edge) {
  GPIOPin* p = lookup(pin);
  if (!p) return;
  // An unknown edge becomes NOEDGE: the callback is attached and the pin is still polled, but
  // refreshIfNeeded never fires it.
  if (edge < NOEDGE || edge > RISING) edge = NOEDGE;
  p->attachInterrupt(callback, static_cast<PinEdge>(edge));
}

void detachInterrupt(pin_size_t pin) {
  GPIOPin* p = lookup(pin);
  if (p) p->detachInterrupt();
}
