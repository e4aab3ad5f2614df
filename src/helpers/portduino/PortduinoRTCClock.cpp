#include "PortduinoRTCClock.h"

#include <Portduino.h>

// The framework's wall clock: the host's, or the virtual clock's epoch plus
// virtual time on a virtual-time ether.
uint32_t PortduinoRTCClock::getCurrentTime() { return (uint32_t)(portduino::wallSeconds() + _offset); }

void PortduinoRTCClock::setCurrentTime(uint32_t t) { _offset = (int64_t)t - portduino::wallSeconds(); }
