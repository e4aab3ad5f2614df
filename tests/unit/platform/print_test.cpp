/*
 * Checks the text that the framework's Print and Stream base classes produce and the counts they
 * return. The sinks implement only the single-byte write(), so whatever a test finds in `out` has
 * come through the base class one byte at a time. The tables and literals then pin down rounding,
 * signs, bases and line endings, and a string-backed stream does the same for bulk reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Arduino.h"

namespace {

class StringPrint : public Print {
public:
  size_t write(uint8_t c) override {
    out += static_cast<char>(c);
    return 1;
  }
  using Print::write;
  std::string out;
};

// Accepts only `room` bytes, like a full output buffer.
class LimitedPrint : public Print {
public:
  explicit LimitedPrint(size_t room) : room(room) {}
  size_t write(uint8_t c) override {
    // Returning 0 tells the caller that the byte was not taken, so it must neither be counted nor
    // followed by more.
    if (!room) return 0;
    room--;
    out += static_cast<char>(c);
    return 1;
  }
  using Print::write;
  size_t room;
  std::string out;
};

struct FloatCase {
  double value;
  int digits;
  const char* text;
};

// Negative infinity and negative overflow are expected without a sign, and 4294967040 still prints
// as digits while 4294967041 gives "ovf".
TEST(PrintFloat, FixedPointRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Expected texts come from a python run of the same algorithm on doubles.
  const FloatCase cases[] = {
      {nan, 2, "nan"},
      {inf, 2, "inf"},
      {-inf, 2, "inf"},
      {4294967041.0, 2, "ovf"},
      {-4294967041.0, 2, "ovf"},
      {4294967040.0, 2, "4294967040.00"},
      {1.005, 2, "1.00"},  // 1.005 is just below in binary
      {0.125, 2, "0.13"},  // half a unit rounds up, unlike printf
      {-0.5, 1, "-0.5"},
      {-0.0004, 3, "-0.000"}, // the sign stays although the digits are zero
      {2.5, 0, "3"},          // no point without digits
      {123.456, 0, "123"},
      {static_cast<double>(869.618f), 4, "869.6180"},
      {static_cast<double>(0.3f), 4, "0.3000"},
      {static_cast<double>(62.5f), 4, "62.5000"},
      {51.5, 6, "51.500000"},
      {-0.1276, 6, "-0.127600"},
      {1e-7, 6, "0.000000"},
      {0.1, 10, "0.1000000000"},
  };
  for (const auto& c : cases) {
    StringPrint p;
    size_t n = p.print(c.value, c.digits);
    EXPECT_EQ(p.out, c.text) << "value " << c.value << " digits " << c.digits;
    EXPECT_EQ(n, p.out.size());
  }
}

TEST(PrintNumber, BasesAndSigns) {
  StringPrint p;
  p.print(255, HEX);
  p.print(' ');
  p.print(5u, BIN);
  p.print(' ');
  p.print(8L, OCT);
  p.print(' ');
  p.print(-42);
  p.print(' ');
  // The smallest long long has no positive counterpart, so negating it in the signed type would
  // overflow.
  p.print(std::numeric_limits<long long>::min());
  p.print(' ');
  p.print(-1, HEX); // two's complement of an int
  p.print(' ');
  p.print(static_cast<unsigned char>(200));
  p.print(' ');
  p.print(0UL);
  EXPECT_EQ(p.out, "FF 101 10 -42 -9223372036854775808 FFFFFFFF 200 0");
}

TEST(PrintText, PrintlnAndPrintf) {
  StringPrint p;
  // The count includes the line ending: two letters plus CR and LF make 4.
  EXPECT_EQ(p.println("ab"), 4u);
  p.println(7);
  p.println();
  EXPECT_EQ(p.out, "ab\r\n7\r\n\r\n");

  StringPrint q;
  EXPECT_EQ(q.printf("%s=%d", "x", 12), 4u);
  EXPECT_EQ(q.out, "x=12");

  // Formatted output stops at 255 characters.
  StringPrint r;
  std::string big(400, 'z');
  EXPECT_EQ(r.printf("%s", big.c_str()), 255u);
  EXPECT_EQ(r.out, std::string(255, 'z'));
}

TEST(PrintText, WriteStopsWhenTheSinkIsFull) {
  LimitedPrint p(3);
  EXPECT_EQ(p.print("hello"), 3u);
  EXPECT_EQ(p.out, "hel");
}

class BufferStream : public Stream {
public:
  explicit BufferStream(std::string s) : data(std::move(s)) {}
  size_t write(uint8_t) override { return 1; }
  int available() override { return static_cast<int>(data.size() - pos); }
  // The cast keeps a byte such as 0xFF at 255; as a signed char it would look like the -1 that
  // marks the end.
  int read() override { return pos < data.size() ? static_cast<uint8_t>(data[pos++]) : -1; }
  int peek() override { return pos < data.size() ? static_cast<uint8_t>(data[pos]) : -1; }
  std::string data;
  size_t pos = 0;
};

TEST(StreamReadBytes, TakesWhatIsAvailableWithoutWaiting) {
  BufferStream s("abc");
  char buf[8] = {};
  EXPECT_EQ(s.readBytes(buf, 2), 2u);
  EXPECT_STREQ(buf, "ab");
  // One byte is left of "abc", so asking for 8 returns 1 and the next call returns 0.
  EXPECT_EQ(s.readBytes(buf, sizeof buf), 1u);
  EXPECT_EQ(buf[0], 'c');
  EXPECT_EQ(s.readBytes(buf, sizeof buf), 0u);
}

} // namespace
