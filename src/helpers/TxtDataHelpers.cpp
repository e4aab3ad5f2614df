/*
 * Copies, tests and formats text without the heap. The two float routines differ in method: ftoa
 * splits the bits into an integer and a 24-bit binary fraction and truncates, while ftoa3 rounds
 * to an int count of thousandths. Each has its own buffer, so one result of each can be held at
 * once.
 */
#include "TxtDataHelpers.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

void StrHelper::strncpy(char* dest, const char* src, size_t buf_sz) {
  if (buf_sz == 0) return;
  while (buf_sz > 1 && *src) {
    *dest++ = *src++;
    buf_sz--;
  }
  *dest = 0;
}

bool StrHelper::isBlank(const char* str) {
  while (*str) {
    if (*str++ != ' ') return false;
  }
  return true;
}

// Works on the bits of the float, so no floating-point formatting is needed.
const char* StrHelper::ftoa(float f) {
  static char buf[24];
  uint32_t bits;
  memcpy(&bits, &f, sizeof(bits));
  if ((bits & 0x7FFFFFFF) == 0) return "0.0";

  int e = (int)((bits >> 23) & 0xFF) - 127;
  uint32_t m = (bits & 0x7FFFFF) | 0x800000;
  // Magnitudes from 2^31 up or below 2^-23 give "0"; infinity and NaN, whose e is 128, end here
  // too.
  if (e > 30 || e < -23) return "0";

  uint32_t integer, fraction;
  if (e >= 23) {
    integer = m << (e - 23);
    fraction = 0;
  } else if (e >= 0) {
    integer = m >> (23 - e);
    // Example: 2.5 has e = 1 and m = 0xA00000, so integer is m >> 22 = 2 and fraction is 0x800000,
    // half of 2^24.
    fraction = (m << (e + 1)) & 0xFFFFFF;
  } else {
    integer = 0;
    fraction = m >> (-e - 1);
  }

  char* p = buf;
  if (bits & 0x80000000) *p++ = '-';
  p += snprintf(p, sizeof(buf) - (p - buf), "%u", (unsigned)integer);
  *p++ = '.';
  if (fraction == 0) {
    *p++ = '0';
  } else {
    char* first = p;
    for (int i = 0; i < 7; i++) {
      // Multiplying by ten lifts the next decimal digit above bit 23: 0x800000 becomes 0x5000000,
      // giving digit 5 and remainder 0. The product stays below 2^32.
      fraction *= 10;
      *p++ = (char)('0' + (fraction >> 24));
      fraction &= 0xFFFFFF;
    }
    while (p > first + 1 && p[-1] == '0') p--;
  }
  *p = 0;
  return buf;
}

const char* StrHelper::ftoa3(float f) {
  static char buf[16];
  float scaled = f * 1000.0f + (f >= 0 ? 0.5f : -0.5f);
  // Beyond the int range (and for NaN) the conversion would be undefined.
  int ms;
  if (scaled != scaled) ms = 0;
  else if (scaled >= 2147483520.0f) ms = 2147483520;
  else if (scaled <= -2147483520.0f) ms = -2147483520;
  else ms = (int)scaled;

  int whole = ms / 1000;
  int rem = ms % 1000;
  if (rem < 0) rem = -rem;
  // A whole part of 0 has no sign, so the minus is added by hand: -0.25 gives ms = -250 and
  // "-0.250", later trimmed to "-0.25".
  snprintf(buf, sizeof(buf), "%s%d.%03d", (ms < 0 && whole == 0) ? "-" : "", whole, rem);

  size_t len = strlen(buf);
  while (len > 1 && buf[len - 1] == '0') buf[--len] = 0;
  if (len > 1 && buf[len - 1] == '.') buf[--len] = 0;
  return buf;
}
