#pragma once
// How the command interpreter reads a line: word prefixes, whole words and
// its own decimal reader. Shared by the interpreter's source files only.
#include <stdint.h>
#include <string.h>

#include "CommonCLI.h"

namespace cli {

const int REPLY_MAX = CommonCLI::REPLY_SIZE;

// Compared over the word's length only.
inline bool startsWith(const char* s, const char* word) { return strncmp(s, word, strlen(word)) == 0; }

// The word alone, or followed by a space.
inline bool isWord(const char* s, const char* word) {
  size_t n = strlen(word);
  return strncmp(s, word, n) == 0 && (s[n] == 0 || s[n] == ' ');
}

// Leading decimal digits only; no sign, wraps modulo 2^32.
inline uint32_t parseDecimal(const char* s) {
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0');
  return v;
}

} // namespace cli
