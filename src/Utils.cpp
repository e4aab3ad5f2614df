/*
 * Builds the packet cryptography on OpenSSL's AES and libsodium's SHA-256 and HMAC. To send,
 * encryptThenMAC encrypts behind a gap left for the MAC, then authenticates the ciphertext; to
 * receive, MACThenDecrypt checks that MAC before a single block is deciphered. One shared secret
 * serves both steps, its first 16 bytes as the AES key and all 32 as the HMAC key. Cipher contexts
 * belong to a thread and hash states live on the stack, so callers need no lock.
 */
#include "Utils.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include <Print.h>

namespace mesh {

namespace {

const char hex_chars[] = "0123456789ABCDEF";

// One AES-128-ECB context per thread and direction, made on first use and
// re-keyed in place afterwards, so the per-packet path allocates nothing.
class AesContext {
public:
  explicit AesContext(bool encrypt) : _ctx(EVP_CIPHER_CTX_new()), _encrypt(encrypt) {
    // Selects the cipher without a key; run() loads one per call. On failure the context is freed
    // and nulled, which makes every later run() return false.
    if (_ctx && EVP_CipherInit_ex(_ctx, EVP_aes_128_ecb(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
      EVP_CIPHER_CTX_free(_ctx);
      _ctx = nullptr;
    }
  }
  ~AesContext() { EVP_CIPHER_CTX_free(_ctx); }
  // A copy would free the same context twice.
  AesContext(const AesContext&) = delete;
  AesContext& operator=(const AesContext&) = delete;

  // Runs whole blocks through the cipher; false on a library failure.
  bool run(const uint8_t* key, uint8_t* dest, const uint8_t* src, int len) {
    if (!_ctx) return false;
    // The null cipher argument keeps the AES-128-ECB choice made in the constructor and replaces
    // only the key.
    if (EVP_CipherInit_ex(_ctx, nullptr, nullptr, key, nullptr, _encrypt ? 1 : 0) != 1) return false;
    // With padding on, decryption would hold back the last block for a final call that is never
    // made, leaving out 16 short of len. With it off, len must be a multiple of 16.
    EVP_CIPHER_CTX_set_padding(_ctx, 0);
    int out = 0;
    if (EVP_CipherUpdate(_ctx, dest, &out, src, len) != 1) return false;
    return out == len;
  }

private:
  EVP_CIPHER_CTX* _ctx;
  bool _encrypt;
};

AesContext& encryptor() {
  static thread_local AesContext ctx(true);
  return ctx;
}

AesContext& decryptor() {
  static thread_local AesContext ctx(false);
  return ctx;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

}  // namespace

void Utils::initCrypto() {
  // A failed sodium_init only means no system randomness for libsodium, which
  // is never asked for it here.
  static const int done = sodium_init();
  (void)done;
}

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len) {
  sha256(hash, hash_len, msg, msg_len, nullptr, 0);
}

void Utils::sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len,
                   const uint8_t* frag2, int frag2_len) {
  initCrypto();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // Fragments are hashed as one continuous message, so "ab" plus "c" gives the digest of "abc".
  // Skipping an empty one lets its pointer be null.
  if (frag1_len > 0) crypto_hash_sha256_update(&st, frag1, (unsigned long long)frag1_len);
  if (frag2_len > 0) crypto_hash_sha256_update(&st, frag2, (unsigned long long)frag2_len);
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // A larger request is capped, and the caller's bytes past the 32nd are left as they were.
  if (hash_len > sizeof(digest)) hash_len = sizeof(digest);
  memcpy(hash, digest, hash_len);
}

void Utils::hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len,
                       const uint8_t* frag1, int frag1_len, const uint8_t* frag2, int frag2_len) {
  initCrypto();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key, key_len);
  if (frag1_len > 0) crypto_auth_hmacsha256_update(&st, frag1, (unsigned long long)frag1_len);
  if (frag2_len > 0) crypto_auth_hmacsha256_update(&st, frag2, (unsigned long long)frag2_len);
  uint8_t digest[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_final(&st, digest);
  if (mac_len > sizeof(digest)) mac_len = sizeof(digest);
  memcpy(mac, digest, mac_len);
}

int Utils::encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= 0) return 0;
  // The mask rounds down to whole blocks, which works because 16 is a power of two. For 20 bytes,
  // whole is 16 and rest is 4, and the function returns 32.
  int whole = src_len & ~(CIPHER_BLOCK_SIZE - 1);
  if (whole > 0 && !encryptor().run(shared_secret, dest, src, whole)) return 0;
  int rest = src_len - whole;
  if (rest > 0) {
    // The tail goes through a zeroed block so the cipher never reads past the end of src. The true
    // length is not recorded, so the receiver sees the zero fill.
    uint8_t block[CIPHER_BLOCK_SIZE] = {0};
    memcpy(block, src + whole, rest);
    if (!encryptor().run(shared_secret, dest + whole, block, CIPHER_BLOCK_SIZE)) return 0;
    whole += CIPHER_BLOCK_SIZE;
  }
  return whole;
}

int Utils::decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= 0) return 0;
  int whole = src_len & ~(CIPHER_BLOCK_SIZE - 1);
  if (whole > 0 && !decryptor().run(shared_secret, dest, src, whole)) return 0;
  return whole;
}

int Utils::encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  // dest needs room for the MAC plus the rounded-up ciphertext: 20 bytes of text take 2 + 32 = 34.
  // When nothing was encrypted the result is 2, a length MACThenDecrypt turns down.
  int enc_len = encrypt(shared_secret, dest + CIPHER_MAC_SIZE, src, src_len);
  hmacSha256(dest, CIPHER_MAC_SIZE, shared_secret, SHARED_SECRET_SIZE, dest + CIPHER_MAC_SIZE, enc_len);
  return CIPHER_MAC_SIZE + enc_len;
}

int Utils::MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len) {
  if (src_len <= CIPHER_MAC_SIZE) return 0;
  uint8_t mac[CIPHER_MAC_SIZE];
  hmacSha256(mac, CIPHER_MAC_SIZE, shared_secret, SHARED_SECRET_SIZE, src + CIPHER_MAC_SIZE,
             src_len - CIPHER_MAC_SIZE);
  // sodium_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  if (sodium_memcmp(mac, src, CIPHER_MAC_SIZE) != 0) return 0;
  return decrypt(shared_secret, dest, src + CIPHER_MAC_SIZE, src_len - CIPHER_MAC_SIZE);
}

void Utils::toHex(char* dest, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    *dest++ = hex_chars[src[i] >> 4];
    *dest++ = hex_chars[src[i] & 0x0F];
  }
  *dest = 0;
}

bool Utils::fromHex(uint8_t* dest, int dest_size, const char* src_hex) {
  if (dest_size < 0 || !src_hex) return false;
  // Looking one character past the expected length is enough to detect a string that is too long:
  // for 4 bytes, 8 characters are wanted and at most 9 are examined.
  if (strnlen(src_hex, (size_t)dest_size * 2 + 1) != (size_t)dest_size * 2) return false;
  for (int i = 0; i < dest_size; i++) {
    dest[i] = (uint8_t)((hexValue(src_hex[2 * i]) << 4) | hexValue(src_hex[2 * i + 1]));
  }
  return true;
}

bool Utils::isHexChar(char c) {
  // hexValue gives 0 both for '0' and for a character that is no digit, so '0' needs its own test.
  return c == '0' || hexValue(c) != 0;
}

void Utils::printHex(Print& s, const uint8_t* src, size_t len) {
  for (size_t i = 0; i < len; i++) {
    s.print(hex_chars[src[i] >> 4]);
    s.print(hex_chars[src[i] & 0x0F]);
  }
}

int Utils::parseTextParts(char* text, const char* parts[], int max_num, char separator) {
  int num = 0;
  char* sp = text;
  while (*sp && num < max_num) {
    // Parts point into text, which must therefore be writable and outlive them. "a,,b" yields an
    // empty middle part, but "a," yields just one part; text beyond max_num parts is dropped.
    parts[num++] = sp;
    while (*sp && *sp != separator) sp++;
    if (*sp) *sp++ = 0;
  }
  return num;
}

}  // namespace mesh
