/*
 * Turns text, integers and floating-point values into bytes and hands them to the sink that a
 * derived class supplies through write. The integer overloads of print funnel into printNumber and
 * the double one into printFloat, and both end in write; println appends CR and LF. The returned
 * counts are what write reported, summed over the pieces, so a short count shows that output was
 * cut.
 */
#include "Print.h"

#include <cmath>
#include <cstdio>
#include <cstring>

size_t Print::write(const uint8_t* buffer, size_t size) {
  size_t n = 0;
  while (size--) {
    // Stopping at the first refused byte makes the count the length of an unbroken prefix, so a
    // caller can resume from there.
    if (!write(*buffer++)) break;
    n++;
  }
  return n;
}

size_t Print::write(const char* str) {
  if (!str) return 0;
  return write(reinterpret_cast<const uint8_t*>(str), strlen(str));
}

size_t Print::print(const char* s) { return write(s); }
size_t Print::print(char c) { return write(static_cast<uint8_t>(c)); }
// An unsigned char prints as a number, 65 giving "65", whereas a char goes out as the character
// itself.
size_t Print::print(unsigned char n, int base) { return print(static_cast<unsigned long long>(n), base); }
size_t Print::print(unsigned int n, int base) { return print(static_cast<unsigned long long>(n), base); }
size_t Print::print(unsigned long n, int base) { return print(static_cast<unsigned long long>(n), base); }

// Negative numbers get a sign in decimal only; other bases show the two's
// complement at the width of the argument's type.
size_t Print::print(int n, int base) {
  // With a 32-bit int, -1 in HEX takes the unsigned path and gives FFFFFFFF; widening it first
  // would give sixteen Fs. An unsupported base such as 1 goes to the long long overload, which
  // prints signed decimal.
  if (base == DEC || base < 2 || base > 36) return print(static_cast<long long>(n), base);
  return printNumber(static_cast<unsigned int>(n), base);
}

size_t Print::print(long n, int base) {
  if (base == DEC || base < 2 || base > 36) return print(static_cast<long long>(n), base);
  return printNumber(static_cast<unsigned long>(n), base);
}

size_t Print::print(long long n, int base) {
  if (base != DEC && base >= 2 && base <= 36) return printNumber(static_cast<unsigned long long>(n), base);
  // For -5 the sign goes out first, then 0 minus the unsigned form of -5 wraps around to 5.
  if (n < 0) {
    size_t t = print('-');
    // Negate in unsigned arithmetic so the most negative value survives.
    return t + printNumber(0ULL - static_cast<unsigned long long>(n), DEC);
  }
  return printNumber(static_cast<unsigned long long>(n), DEC);
}

size_t Print::print(unsigned long long n, int base) { return printNumber(n, base); }
size_t Print::print(double n, int digits) { return printFloat(n, digits); }

size_t Print::println() { return write("\r\n"); }
size_t Print::println(const char* s) { size_t n = print(s); return n + println(); }
size_t Print::println(char c) { size_t n = print(c); return n + println(); }
size_t Print::println(unsigned char v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(int v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned int v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(long long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(unsigned long long v, int base) { size_t n = print(v, base); return n + println(); }
size_t Print::println(double v, int digits) { size_t n = print(v, digits); return n + println(); }

size_t Print::printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t n = vprintf(fmt, ap);
  va_end(ap);
  return n;
}

size_t Print::vprintf(const char* fmt, va_list ap) {
  char buf[256];
  int len = vsnprintf(buf, sizeof buf, fmt, ap);
  if (len <= 0) return 0;
  // vsnprintf returns the length the whole text would need, so a 300-character result has to be
  // cut to the 255 characters that are really in the buffer.
  size_t n = static_cast<size_t>(len) < sizeof buf ? static_cast<size_t>(len) : sizeof buf - 1;
  return write(reinterpret_cast<const uint8_t*>(buf), n);
}

size_t Print::printNumber(unsigned long long n, int base) {
  if (base < 2 || base > 36) base = DEC;
  // Base 2 needs the most room, one character per bit, plus the terminator.
  char buf[8 * sizeof(unsigned long long) + 1];
  char* p = &buf[sizeof buf - 1];
  *p = '\0';
  // Digits come out lowest first, so they are stored backwards from the end: 26 in base 16 yields
  // A, then 1, and reads 1A. Testing n after the body lets 0 still print one digit.
  do {
    unsigned d = static_cast<unsigned>(n % static_cast<unsigned>(base));
    n /= static_cast<unsigned>(base);
    *--p = static_cast<char>(d < 10 ? '0' + d : 'A' + d - 10);
  } while (n);
  return write(p);
}

// The classic microcontroller algorithm, kept digit for digit: stored files
// written with it must read back the same.
size_t Print::printFloat(double number, int digits) {
  if (std::isnan(number)) return print("nan");
  if (std::isinf(number)) return print("inf");
  // The integer part is converted to unsigned long further down, which may have only 32 bits;
  // converting a value that does not fit would be undefined.
  if (number > 4294967040.0) return print("ovf");
  if (number < -4294967040.0) return print("ovf");
  if (digits < 0) digits = 0;

  size_t n = 0;
  if (number < 0.0) {
    n += print('-');
    number = -number;
  }
  // The digits below are cut, not rounded, so half a unit of the last one is added up front. 1.999
  // with two digits becomes 2.004 and prints 2.00, the carry having already reached the integer
  // part.
  double rounding = 0.5;
  for (int i = 0; i < digits; ++i) rounding /= 10.0;
  number += rounding;

  unsigned long intPart = static_cast<unsigned long>(number);
  double remainder = number - static_cast<double>(intPart);
  n += print(intPart);
  if (digits > 0) n += print('.');
  while (digits-- > 0) {
    remainder *= 10.0;
    // Truncation extracts the next digit: a remainder of 0.25 becomes 2.5, prints 2 and leaves 0.5
    // for the following turn.
    unsigned int toPrint = static_cast<unsigned int>(remainder);
    n += print(toPrint);
    remainder -= toPrint;
  }
  return n;
}
