// The protocol core alone (see CMakeLists.txt): hashes a frame and prints the
// hash through the framework's Print, the one framework class it may use.
#include <Print.h>
#include <Utils.h>

#include <cstdio>
#include <cstring>

namespace {
class TextSink : public Print {
public:
  size_t write(uint8_t c) override {
    if (_len + 1 < sizeof(_text)) _text[_len++] = static_cast<char>(c);
    return 1;
  }
  const char* text() { _text[_len] = 0; return _text; }

private:
  char _text[80] = {};
  size_t _len = 0;
};
} // namespace

int main() {
  mesh::Utils::initCrypto();
  const uint8_t msg[] = {'a', 'b', 'c'};
  uint8_t hash[4];
  mesh::Utils::sha256(hash, sizeof(hash), msg, sizeof(msg));
  TextSink out;
  mesh::Utils::printHex(out, hash, sizeof(hash));
  // SHA-256("abc") begins ba7816bf (openssl sha256).
  if (strcmp(out.text(), "BA7816BF") != 0) {
    fprintf(stderr, "core alone: got %s\n", out.text());
    return 1;
  }
  return 0;
}
