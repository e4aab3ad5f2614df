/*
 * Maps random bits into a range by remainder, taking the span in 64 bits because max - min can
 * overflow int32_t.
 */
#include "PhysicalLayer.h"

int32_t PhysicalLayer::random(int32_t max) {
  if (max <= 0) return 0;
  return (int32_t)(randomBits() % (uint32_t)max);
}

int32_t PhysicalLayer::random(int32_t min, int32_t max) {
  if (max <= min) return min;
  return min + (int32_t)(randomBits() % (uint32_t)((int64_t)max - min));
}
