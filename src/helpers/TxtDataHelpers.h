#pragma once
// Allocation-free text routines for the command and preference code.
#include <cstddef>

class StrHelper {
public:
  // Copies at most buf_sz - 1 characters and always terminates; leaves the rest of dest alone.
  static void strncpy(char* dest, const char* src, size_t buf_sz);
  // True when every character is a space (an empty text too).
  static bool isBlank(const char* str);
  // Up to 7 truncated decimals without trailing zeros; static buffer, valid until the next call.
  static const char* ftoa(float f);
  // Rounded to 3 decimals, trailing zeros and a bare point removed; second static buffer.
  static const char* ftoa3(float f);
};
