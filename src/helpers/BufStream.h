#pragma once
// A write-only stream into a caller's character buffer, kept NUL-terminated.
// Output that does not fit is dropped.
#include <Stream.h>
#include <stddef.h>
#include <stdint.h>

class BufStream : public Stream {
public:
  BufStream(char* buf, size_t capacity) : _buf(buf), _capacity(capacity), _len(0) {
    if (_buf && _capacity > 0) _buf[0] = 0;
  }

  size_t write(uint8_t c) override {
    if (!_buf || _len + 1 >= _capacity) return 0;
    _buf[_len++] = (char)c;
    _buf[_len] = 0;
    return 1;
  }
  size_t write(const uint8_t* buffer, size_t size) override {
    size_t n = 0;
    while (n < size && write(buffer[n]) == 1) n++;
    return n;
  }
  using Print::write;
  void flush() override {}
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }

  size_t length() const { return _len; }

private:
  char* _buf;
  size_t _capacity;
  size_t _len;
};
