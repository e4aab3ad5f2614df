#pragma once
// Symmetric packet cryptography, SHA-256 and small text helpers.
#include <cstddef>
#include <cstdint>

class Print;

namespace mesh {

constexpr int CIPHER_KEY_SIZE = 16;    // AES-128 key: the first bytes of a shared secret
constexpr int CIPHER_BLOCK_SIZE = 16;
constexpr int CIPHER_MAC_SIZE = 2;     // truncated HMAC in front of a framed datagram
constexpr int SHARED_SECRET_SIZE = 32; // also the HMAC key
constexpr int SHA256_SIZE = 32;

class Utils {
public:
  // Sets up libsodium once; safe from any thread. Every crypto entry point calls it.
  static void initCrypto();

  // SHA-256 of the message; writes the first hash_len (at most 32) bytes.
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* msg, int msg_len);
  static void sha256(uint8_t* hash, size_t hash_len, const uint8_t* frag1, int frag1_len,
                     const uint8_t* frag2, int frag2_len);
  // HMAC-SHA-256 of frag1 followed by frag2 (either may be empty); first mac_len (at most 32) bytes.
  static void hmacSha256(uint8_t* mac, size_t mac_len, const uint8_t* key, size_t key_len,
                         const uint8_t* frag1, int frag1_len, const uint8_t* frag2 = nullptr,
                         int frag2_len = 0);

  // AES-128, each 16-byte block on its own, the last one zero-filled.
  // Writes and returns ceil(src_len / 16) * 16 bytes.
  static int encrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  // Deciphers the whole 16-byte blocks of src (a trailing partial block is ignored);
  // returns the bytes written.
  static int decrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // Datagram: 2-byte MAC over the ciphertext, then the ciphertext. Returns the framed length.
  static int encryptThenMAC(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);
  // Plaintext length (with the zero fill of the last block), or 0 and dest
  // untouched when the datagram is too short or its MAC does not match.
  static int MACThenDecrypt(const uint8_t* shared_secret, uint8_t* dest, const uint8_t* src, int src_len);

  // 2 x len upper-case hex digits and a NUL.
  static void toHex(char* dest, const uint8_t* src, size_t len);
  // Needs exactly 2 x dest_size characters, else false and dest unchanged; a
  // character that is no hex digit counts as 0.
  static bool fromHex(uint8_t* dest, int dest_size, const char* src_hex);
  static bool isHexChar(char c);
  static void printHex(Print& s, const uint8_t* src, size_t len);

  // Splits text in place at each separator; returns the number of parts (at most max_num).
  static int parseTextParts(char* text, const char* parts[], int max_num, char separator = ',');
};

}  // namespace mesh

using mesh::CIPHER_BLOCK_SIZE;
using mesh::CIPHER_KEY_SIZE;
using mesh::CIPHER_MAC_SIZE;
using mesh::SHARED_SECRET_SIZE;
