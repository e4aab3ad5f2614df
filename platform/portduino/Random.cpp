#include "Arduino.h"

namespace {

// splitmix64: small, fast, and the same sequence for the same seed.
uint64_t s_state = 0x853c49e6748fea9bULL;

uint64_t next() {
  uint64_t z = (s_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

} // namespace

void randomSeed(unsigned long seed) { s_state = seed; }

long random(long max) {
  if (max <= 0) return 0;
  return static_cast<long>(next() % static_cast<uint64_t>(max));
}

long random(long min, long max) {
  if (max <= min) return min;
  // The span may not fit a long (min very negative, max very positive).
  uint64_t span = static_cast<uint64_t>(max) - static_cast<uint64_t>(min);
  return static_cast<long>(static_cast<uint64_t>(min) + next() % span);
}
