#pragma once
// Reads a fuzzer's bytes as a little program: numbers and byte strings in
// turn. Past the end every read yields zeros or an empty string, so a
// harness never has to check lengths.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

class FuzzInput {
public:
  FuzzInput(const uint8_t* data, size_t size) : _p(data), _end(data + size) {}

  bool empty() const { return _p >= _end; }
  size_t remaining() const { return (size_t)(_end - _p); }

  uint8_t byte() { return empty() ? 0 : *_p++; }
  uint16_t u16() {
    uint16_t lo = byte();
    return (uint16_t)(lo | (byte() << 8));
  }
  uint32_t u32() {
    uint32_t lo = u16();
    return lo | ((uint32_t)u16() << 16);
  }
  // Up to n bytes; data() is never null, even when empty, so it can go to
  // memcpy and to the code under test like any buffer.
  std::vector<uint8_t> bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::vector<uint8_t> v;
    v.reserve(n + 1);
    v.assign(_p, _p + n);
    _p += n;
    return v;
  }
  // A length byte, then that many bytes.
  std::vector<uint8_t> sized() { return bytes(byte()); }
  // Text up to the next NUL or the end; the NUL is consumed.
  std::string line() {
    std::string s;
    while (!empty()) {
      uint8_t c = *_p++;
      if (c == 0) break;
      s += (char)c;
    }
    return s;
  }
  std::vector<uint8_t> rest() { return bytes(remaining()); }

private:
  const uint8_t* _p;
  const uint8_t* _end;
};

} // namespace fuzz
