#include "PortduinoRTCClock.h"

#include <ctime>

uint32_t PortduinoRTCClock::getCurrentTime() { return (uint32_t)((int64_t)time(nullptr) + _offset); }

void PortduinoRTCClock::setCurrentTime(uint32_t t) { _offset = (int64_t)t - (int64_t)time(nullptr); }
