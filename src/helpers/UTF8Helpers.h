#pragma once
// Cutting text without splitting a UTF-8 character.
#include <cstddef>
#include <cstdint>

namespace mesh {

// Bytes 0x80 to 0xBF.
bool isUtf8Continuation(uint8_t byte);

// Length of the longest prefix of text, at most max_bytes, made only of whole,
// well-formed UTF-8 sequences (no overlongs, surrogates or code points above
// U+10FFFF). 0 for a null text.
size_t validUtf8PrefixLength(const char* text, size_t max_bytes);

}  // namespace mesh
