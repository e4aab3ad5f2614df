#pragma once
// The microcontroller-style programming interface on Linux.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "HardwareSerial.h"
#include "PortduinoGPIO.h"
#include "Print.h"
#include "Stream.h"

// Milliseconds and microseconds since the first time query, from a monotonic
// clock: they never go back.
unsigned long millis();
unsigned long micros();
void delay(unsigned long ms);
void delayMicroseconds(unsigned int us);
void yield();

void randomSeed(unsigned long seed);
long random(long max);
long random(long min, long max);

// Formats into at most 255 characters and prints them and a newline on
// standard output.
void portduinoLog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
