/*
 * Walks the text one sequence at a time and stops at the first that is malformed or does not fit,
 * so the returned offset falls on a character boundary.
 */
#include "UTF8Helpers.h"

namespace mesh {

bool isUtf8Continuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

size_t validUtf8PrefixLength(const char* text, size_t max_bytes) {
  if (!text) return 0;
  const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
  size_t off = 0;
  while (s[off] != 0) {
    uint8_t lead = s[off];
    size_t len;
    if (lead < 0x80) len = 1;
    else if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    else break;
    // A 3-byte character at offset 4 with max_bytes 6 is left out whole, and 4 is returned.
    if (off + len > max_bytes) break;
    // A NUL is no continuation byte, so the check never reads past the terminator.
    size_t k = 1;
    while (k < len && isUtf8Continuation(s[off + k])) k++;
    if (k < len) break;
    // These four leads narrow the second byte's range: 0xE0 and 0xF0 have a higher minimum against
    // overlongs, 0xED a lower maximum against surrogates, 0xF4 one against values past U+10FFFF.
    if (len >= 3) {
      uint8_t second = s[off + 1];
      if (lead == 0xE0 && second < 0xA0) break;
      if (lead == 0xED && second > 0x9F) break;
      if (lead == 0xF0 && second < 0x90) break;
      if (lead == 0xF4 && second > 0x8F) break;
    }
    off += len;
  }
  return off;
}

}  // namespace mesh
