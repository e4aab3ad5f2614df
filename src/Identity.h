#pragma once
// Node identities: an Ed25519 public key, and for this node its expanded private key.
#include <cstddef>
#include <cstdint>

#include "CoreServices.h"

class Print;
class Stream;

namespace mesh {

constexpr int PUB_KEY_SIZE = 32;
constexpr int PRV_KEY_SIZE = 64;    // clamped scalar, then signing prefix
constexpr int SIGNATURE_SIZE = 64;
constexpr int SEED_SIZE = 32;
constexpr int PATH_HASH_SIZE = 1;   // node hash length in datagram addresses

class Identity {
public:
  uint8_t pub_key[PUB_KEY_SIZE];

  Identity();
  explicit Identity(const uint8_t* pub);
  // From 64 hex digits; all zero when the text is not exactly that.
  explicit Identity(const char* pub_hex);

  int copyHashTo(uint8_t* dest) const;
  int copyHashTo(uint8_t* dest, uint8_t len) const;
  bool isHashMatch(const uint8_t* hash) const;
  bool isHashMatch(const uint8_t* hash, uint8_t len) const;
  bool matches(const Identity& other) const;
  bool matches(const uint8_t* other_pub) const;

  // Ed25519 verification of a 64-byte signature.
  bool verify(const uint8_t* sig, const uint8_t* message, int msg_len) const;

  bool readFrom(Stream& s);
  bool writeTo(Stream& s) const;
  void printTo(Print& p) const;
};

class LocalIdentity : public Identity {
public:
  uint8_t prv_key[PRV_KEY_SIZE];

  LocalIdentity();
  // New key pair from a 32-byte seed drawn from rng.
  explicit LocalIdentity(RNG* rng);

  void sign(uint8_t* sig, const uint8_t* message, int msg_len) const;
  // 32-byte X25519 secret, the same at both ends of a pair.
  void calcSharedSecret(uint8_t* secret, const Identity& other) const;
  void calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const;

  // Whether a 64-byte expanded private key is consistent and usable.
  static bool validatePrivateKey(const uint8_t* prv);

  // Stream form: pub_key (32 bytes) then prv_key (64 bytes).
  bool readFrom(Stream& s);
  bool writeTo(Stream& s) const;
  // Buffer form: prv_key, then pub_key when room remains. Returns 0, 64 or 96.
  size_t writeTo(uint8_t* dest, size_t max_len) const;
  // 96 bytes: prv_key then pub_key; 64 bytes: prv_key, pub_key derived; otherwise nothing.
  void readFrom(const uint8_t* src, size_t len);
  // Prints the public key only: the private key leaves solely through the explicit export.
  void printTo(Print& p) const;
};

}  // namespace mesh

using mesh::PATH_HASH_SIZE;
using mesh::PRV_KEY_SIZE;
using mesh::PUB_KEY_SIZE;
using mesh::SEED_SIZE;
using mesh::SIGNATURE_SIZE;
