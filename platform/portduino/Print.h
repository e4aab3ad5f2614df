#pragma once
// Byte sinks with the text and number printing the node uses.
#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum PrintBase : int { BIN = 2, OCT = 8, DEC = 10, HEX = 16 };

class Print {
public:
  virtual size_t write(uint8_t c) = 0;
  virtual size_t write(const uint8_t* buffer, size_t size);
  size_t write(const char* str);
  size_t write(const char* buffer, size_t size) { return write(reinterpret_cast<const uint8_t*>(buffer), size); }
  virtual int availableForWrite() { return 0; }
  virtual void flush() {}

  size_t print(const char* s);
  size_t print(char c);
  size_t print(unsigned char n, int base = DEC);
  size_t print(int n, int base = DEC);
  size_t print(unsigned int n, int base = DEC);
  size_t print(long n, int base = DEC);
  size_t print(unsigned long n, int base = DEC);
  size_t print(long long n, int base = DEC);
  size_t print(unsigned long long n, int base = DEC);
  // Fixed point: "nan", "inf", "ovf" (beyond +-4294967040), rounding by half a
  // unit of the last digit, digits by repeated multiplication.
  size_t print(double n, int digits = 2);

  size_t println();
  size_t println(const char* s);
  size_t println(char c);
  size_t println(unsigned char n, int base = DEC);
  size_t println(int n, int base = DEC);
  size_t println(unsigned int n, int base = DEC);
  size_t println(long n, int base = DEC);
  size_t println(unsigned long n, int base = DEC);
  size_t println(long long n, int base = DEC);
  size_t println(unsigned long long n, int base = DEC);
  size_t println(double n, int digits = 2);

  // printf-style, formatted into at most 255 characters.
  size_t printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  size_t vprintf(const char* fmt, va_list ap);

protected:
  ~Print() = default;

private:
  size_t printNumber(unsigned long long n, int base);
  size_t printFloat(double n, int digits);
};
