/*
 * Pins down the small text helpers: bounded copying, blank checks, float formatting and UTF-8
 * prefix measuring. The tests are mostly tables of input and exact expected output, run in a loop
 * that names the failing case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include <helpers/TxtDataHelpers.h>
#include <helpers/UTF8Helpers.h>

// The size counts the terminator, so 16 keeps 15 characters and 1 leaves an empty string.
TEST(StrHelperCopy, BoundedAndTerminated) {
  struct { size_t buf_sz; const char* src; const char* want; } cases[] = {
      {16, "abcdefghijklmnopqrst", "abcdefghijklmno"},
      {16, "short", "short"},
      {1, "abc", ""},
      {4, "", ""},
  };
  for (const auto& c : cases) {
    char dest[32];
    memset(dest, 'X', sizeof(dest));
    StrHelper::strncpy(dest, c.src, c.buf_sz);
    EXPECT_STREQ(dest, c.want) << c.buf_sz << " " << c.src;
    size_t n = strlen(c.want);
    // Bytes after the terminator must keep their filler. Unlike the standard strncpy, this one
    // does not pad the rest of the buffer with zeros.
    for (size_t i = n + 1; i < sizeof(dest); i++) ASSERT_EQ(dest[i], 'X') << "touched byte " << i;
  }
  // With size 0 there is no room even for a terminator, so nothing may be written.
  char one = 'X';
  StrHelper::strncpy(&one, "abc", 0);
  EXPECT_EQ(one, 'X');
}

TEST(StrHelperBlank, OnlySpacesCount) {
  EXPECT_TRUE(StrHelper::isBlank(""));
  EXPECT_TRUE(StrHelper::isBlank("   "));
  EXPECT_FALSE(StrHelper::isBlank("\t"));
  EXPECT_FALSE(StrHelper::isBlank("  a "));
}

TEST(StrHelperFtoa, TruncatedDigitsFromTheBits) {
  struct { float f; const char* want; } cases[] = {
      {0.0f, "0.0"},          {-0.0f, "0.0"},           {0.5f, "0.5"},
      {1.0f, "1.0"},          {62.5f, "62.5"},          {869.618f, "869.6179809"},
      {7.8f, "7.8000001"},    {-1.5f, "-1.5"},          {-0.25f, "-0.25"},
      {3e9f, "0"},            {1e-8f, "0"},             {16777218.0f, "16777218.0"},
      {INFINITY, "0"},        {NAN, "0"},               {2147483520.0f, "2147483520.0"},
      {-2147483520.0f, "-2147483520.0"},
  };
  for (const auto& c : cases) EXPECT_STREQ(StrHelper::ftoa(c.f), c.want) << c.want;
}

// Here the last digit is rounded, so 0.0625 gives 0.063, and trailing zeros go together with a
// bare point: 250.0 gives "250".
TEST(StrHelperFtoa3, RoundedToThreeDecimals) {
  struct { float f; const char* want; } cases[] = {
      {62.5f, "62.5"}, {250.0f, "250"},    {7.8f, "7.8"},       {0.0f, "0"},
      {125.0004f, "125"}, {0.0625f, "0.063"}, {-1.5f, "-1.5"}, {-0.25f, "-0.25"},
      {-0.5f, "-0.5"},  {10.0f, "10"},     {-100.0f, "-100"},  {0.0004f, "0"},
  };
  for (const auto& c : cases) EXPECT_STREQ(StrHelper::ftoa3(c.f), c.want) << c.want;
  // Out-of-range values stay defined and fit the buffer.
  EXPECT_LT(strlen(StrHelper::ftoa3(1e12f)), 16u);
  EXPECT_LT(strlen(StrHelper::ftoa3(-INFINITY)), 16u);
  EXPECT_STREQ(StrHelper::ftoa3(NAN), "0");
}

// Continuation bytes have the top bits 10, which is the range 0x80 to 0xBF; both edges are tested
// from each side.
TEST(Utf8, ContinuationBytes) {
  EXPECT_FALSE(mesh::isUtf8Continuation(0x7F));
  EXPECT_TRUE(mesh::isUtf8Continuation(0x80));
  EXPECT_TRUE(mesh::isUtf8Continuation(0xBF));
  EXPECT_FALSE(mesh::isUtf8Continuation(0xC0));
}

TEST(Utf8, ValidPrefixLength) {
  // The result is a count of bytes, not characters, and it stops before a character that is
  // malformed or does not fit whole: with max 2, "a" plus a two-byte character gives 1. Literals
  // are split before "b" because a hex escape would otherwise swallow it as another digit.
  struct { const char* text; size_t max; size_t want; } cases[] = {
      {"a\xC3\xB1" "b", 2, 1},
      {"a\xC3\xB1" "b", 3, 3},
      {"a\xC3\xB1" "b", 10, 4},
      {"abc", 0, 0},
      {"\x80" "abc", 10, 0},                 // lone continuation
      {"ab\x80", 10, 2},
      {"a\xED\xA0\x80" "b", 10, 1},          // encoded surrogate
      {"\xED\x9F\xBF", 10, 3},               // U+D7FF
      {"\xE0\x80\x80", 10, 0},               // overlong
      {"\xE0\xA0\x80", 10, 3},
      {"\xC0\xAF", 10, 0},
      {"\xC1\xBF", 10, 0},
      {"\xF0\x9F\x98\x80" "x", 10, 5},       // U+1F600
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\xF0\x8F\xBF\xBF", 10, 0},           // overlong four-byte
      {"\xF4\x90\x80\x80", 10, 0},           // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", 10, 4},
      {"\xF5\x80\x80\x80", 10, 0},
      {"a\xE2\x82", 10, 1},                  // cut by the terminator
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, 3},    // euro signs
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mesh::validUtf8PrefixLength(c.text, c.max), c.want) << c.text << " max " << c.max;
  }
  EXPECT_EQ(mesh::validUtf8PrefixLength(nullptr, 10), 0u);
}
