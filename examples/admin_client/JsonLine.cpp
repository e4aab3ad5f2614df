/*
 * Builds one JSON object as text in _body, which starts as the opening brace and grows by a field
 * per call. Each adder first calls key(), which writes the separator and the quoted name, then
 * appends its encoded value. Strings go through quote(), where bytes that JSON or UTF-8 does not
 * allow are escaped or replaced. The closing brace is added only to the copy that done() returns,
 * so fields can still follow it.
 */
#include "JsonLine.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <helpers/UTF8Helpers.h>

JsonLine& JsonLine::key(const char* k) {
  // A size of 1 is the lone opening brace, so the first field gets no comma: "a" gives {"a": and a
  // following "b" gives ,"b": after the value.
  if (_body.size() > 1) _body += ',';
  _body += quote(k);
  _body += ':';
  return *this;
}

namespace {

// Bytes of the UTF-8 sequence a lead byte starts; 0 for no lead byte.
size_t sequenceLen(uint8_t c) {
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

} // namespace

std::string JsonLine::quote(const uint8_t* bytes, size_t len) {
  std::string out = "\"";
  for (size_t i = 0; i < len; i++) {
    uint8_t c = bytes[i];
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char esc[8];
        snprintf(esc, sizeof(esc), "\\u%04x", c);
        out += esc;
      } else if (c < 0x80) {
        out += (char)c;
      } else {
        // Whole UTF-8 characters pass; any other byte off the air becomes
        // U+FFFD, so the line stays valid JSON.
        size_t n = sequenceLen(c);
        // The length test comes first, so the check never reads past the end. A cut-off E2 82
        // fails it (0 + 3 > 2) and gives two U+FFFD, one per byte.
        if (n && i + n <= len && mesh::validUtf8PrefixLength((const char*)&bytes[i], n) == n) {
          out.append((const char*)&bytes[i], n);
          // The loop's own i++ steps over the last byte.
          i += n - 1;
        } else {
          out += "\\ufffd";
        }
      }
    }
  }
  out += '"';
  return out;
}

std::string JsonLine::quote(const char* s) { return quote((const uint8_t*)s, strlen(s)); }

JsonLine& JsonLine::str(const char* k, const char* value) {
  key(k);
  _body += quote(value);
  return *this;
}

JsonLine& JsonLine::text(const char* k, const uint8_t* bytes, size_t len) {
  key(k);
  _body += quote(bytes, len);
  return *this;
}

JsonLine& JsonLine::num(const char* k, long long value) {
  key(k);
  _body += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::real(const char* k, double value) {
  key(k);
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) {
    _body += "null";
    return *this;
  }
  char buf[32];
  snprintf(buf, sizeof(buf), "%.10g", value);
  _body += buf;
  return *this;
}

JsonLine& JsonLine::flag(const char* k, bool value) {
  key(k);
  _body += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::null(const char* k) {
  key(k);
  _body += "null";
  return *this;
}

std::string JsonLine::hexOf(const uint8_t* bytes, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 0x0F];
  }
  return s;
}

JsonLine& JsonLine::hex(const char* k, const uint8_t* bytes, size_t len) {
  key(k);
  _body += '"' + hexOf(bytes, len) + '"';
  return *this;
}

// Nothing is escaped or checked here: a malformed value breaks the whole line.
JsonLine& JsonLine::raw(const char* k, const std::string& json) {
  key(k);
  _body += json;
  return *this;
}
