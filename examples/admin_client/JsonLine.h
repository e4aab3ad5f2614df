#pragma once
// One JSON object built field by field and written as a single line.
#include <cstddef>
#include <cstdint>
#include <string>

class JsonLine {
public:
  JsonLine& str(const char* key, const char* value);
  JsonLine& str(const char* key, const std::string& value) { return str(key, value.c_str()); }
  // Text of a known length that may hold any byte (escaped as needed).
  JsonLine& text(const char* key, const uint8_t* bytes, size_t len);
  JsonLine& num(const char* key, long long value);
  JsonLine& real(const char* key, double value);
  JsonLine& flag(const char* key, bool value);
  JsonLine& null(const char* key);
  JsonLine& hex(const char* key, const uint8_t* bytes, size_t len);
  // An already encoded JSON value (an array or object).
  JsonLine& raw(const char* key, const std::string& json);

  // The object, without a line end.
  std::string done() const { return _body + "}"; }
  bool empty() const { return _body.size() <= 1; }

  static std::string quote(const uint8_t* bytes, size_t len);
  // Lower-case hex digits of the bytes.
  static std::string hexOf(const uint8_t* bytes, size_t len);
  static std::string quote(const char* s);

private:
  JsonLine& key(const char* k);
  std::string _body = "{";
};
