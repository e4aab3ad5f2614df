#include "Identity.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <cstring>

#include <Stream.h>

#include "Utils.h"

namespace mesh {

namespace {

// A fixed, valid key pair that validatePrivateKey checks candidates against.
// It protects nothing: it only shows that a candidate's halves agree, so it is
// no secret and the same in every build.
const uint8_t TEST_PRV_KEY[PRV_KEY_SIZE] = {
    0x10, 0xE6, 0x31, 0xBB, 0x61, 0x83, 0xAF, 0x73, 0x96, 0xF2, 0xA7, 0x2E, 0x13, 0xE5, 0x52, 0x42,
    0x1E, 0xA0, 0xFF, 0x40, 0xBD, 0x56, 0xA1, 0xF6, 0x2E, 0x35, 0xB3, 0xAD, 0xA4, 0xBF, 0xFD, 0x63,
    0x41, 0xB8, 0x24, 0x44, 0x71, 0x85, 0x95, 0x6C, 0xC9, 0x32, 0xE4, 0xDD, 0x31, 0xA2, 0xF1, 0x19,
    0xCA, 0xAE, 0x62, 0xEE, 0x05, 0x07, 0xB1, 0x59, 0xBF, 0xD6, 0x83, 0xE1, 0xB7, 0xB1, 0x57, 0x55};
const uint8_t TEST_PUB_KEY[PUB_KEY_SIZE] = {
    0xF3, 0xC6, 0xA9, 0xF4, 0xBB, 0x70, 0xCD, 0x9D, 0x4B, 0x60, 0x78, 0x9B, 0x86, 0x84, 0x9C, 0xBB,
    0x4E, 0x0B, 0x25, 0x0C, 0x77, 0x57, 0xC7, 0xE8, 0xE4, 0x56, 0xAA, 0x16, 0xB7, 0x55, 0x95, 0x12};

void clampScalar(uint8_t* s) {
  s[0] &= 0xF8;
  s[31] &= 0x3F;
  s[31] |= 0x40;
}

// Reduces a 32-byte little-endian scalar, all 256 bits of it, modulo the group order.
void reduceScalar(uint8_t* out, const uint8_t* scalar) {
  uint8_t wide[crypto_core_ed25519_NONREDUCEDSCALARBYTES] = {0};
  memcpy(wide, scalar, 32);
  crypto_core_ed25519_scalar_reduce(out, wide);
  sodium_memzero(wide, sizeof(wide));
}

// Encoded scalar x base point. A scalar that is 0 mod L gives the neutral element.
void scalarTimesBase(uint8_t* point, const uint8_t* reduced) {
  if (crypto_scalarmult_ed25519_base_noclamp(point, reduced) != 0) {
    memset(point, 0, PUB_KEY_SIZE);
    point[0] = 0x01;
  }
}

void derivePublicKey(uint8_t* pub, const uint8_t* prv) {
  uint8_t a[32];
  reduceScalar(a, prv);
  scalarTimesBase(pub, a);
  sodium_memzero(a, sizeof(a));
}

// Field state for montgomeryByFormula, made once per thread and kept warm, so
// that a peer key off the curve (outside input) costs no allocation per packet.
class FieldState {
public:
  FieldState() : _ctx(BN_CTX_new()), _mont(BN_MONT_CTX_new()), _p(BN_new()), _p_minus_2(BN_new()) {
    _ok = _ctx && _mont && _p && _p_minus_2 && BN_set_bit(_p, 255) && BN_sub_word(_p, 19) &&
          BN_copy(_p_minus_2, _p) && BN_sub_word(_p_minus_2, 2) && BN_MONT_CTX_set(_mont, _p, _ctx);
    uint8_t u[32], y[32] = {2};
    if (_ok) convert(u, y);  // fills the context's pool with every number it will need
  }
  ~FieldState() {
    BN_free(_p_minus_2);
    BN_free(_p);
    BN_MONT_CTX_free(_mont);
    BN_CTX_free(_ctx);
  }
  FieldState(const FieldState&) = delete;
  FieldState& operator=(const FieldState&) = delete;

  // u = (1 + y) / (1 - y) mod p for a 32-byte little-endian y below 2^255; 1 / 0 counts as 0.
  bool convert(uint8_t* u, const uint8_t* y_bytes) {
    if (!_ok) return false;
    BN_CTX_start(_ctx);
    BIGNUM* y = BN_CTX_get(_ctx);
    BIGNUM* one = BN_CTX_get(_ctx);
    BIGNUM* num = BN_CTX_get(_ctx);
    BIGNUM* den = BN_CTX_get(_ctx);
    bool ok = den != nullptr && BN_lebin2bn(y_bytes, 32, y) && BN_one(one) &&
              BN_mod_add(num, one, y, _p, _ctx) && BN_mod_sub(den, one, y, _p, _ctx) &&
              BN_mod_exp_mont(den, den, _p_minus_2, _p, _ctx, _mont) && BN_mod_mul(num, num, den, _p, _ctx) &&
              BN_bn2lebinpad(num, u, 32) == 32;
    BN_CTX_end(_ctx);
    return ok;
  }

private:
  BN_CTX* _ctx;
  BN_MONT_CTX* _mont;
  BIGNUM* _p;
  BIGNUM* _p_minus_2;
  bool _ok;
};

// The conversion by its formula, y being the key with its top bit cleared.
// Used only for keys libsodium will not convert (not on the curve, or outside
// the prime-order group), which no real key pair has.
void montgomeryByFormula(uint8_t* u, const uint8_t* ed_pub) {
  static thread_local FieldState field;
  uint8_t y_bytes[32];
  memcpy(y_bytes, ed_pub, 32);
  y_bytes[31] &= 0x7F;
  if (!field.convert(u, y_bytes)) memset(u, 0, 32);
}

void edwardsToMontgomery(uint8_t* u, const uint8_t* ed_pub) {
  if (crypto_sign_ed25519_pk_to_curve25519(u, ed_pub) != 0) montgomeryByFormula(u, ed_pub);
}

}  // namespace

Identity::Identity() { memset(pub_key, 0, sizeof(pub_key)); }

Identity::Identity(const uint8_t* pub) { memcpy(pub_key, pub, sizeof(pub_key)); }

Identity::Identity(const char* pub_hex) {
  if (!Utils::fromHex(pub_key, PUB_KEY_SIZE, pub_hex)) memset(pub_key, 0, sizeof(pub_key));
}

int Identity::copyHashTo(uint8_t* dest) const {
  dest[0] = pub_key[0];
  return 1;
}

int Identity::copyHashTo(uint8_t* dest, uint8_t len) const {
  if (len > PUB_KEY_SIZE) len = PUB_KEY_SIZE;
  memcpy(dest, pub_key, len);
  return len;
}

bool Identity::isHashMatch(const uint8_t* hash) const { return hash[0] == pub_key[0]; }

bool Identity::isHashMatch(const uint8_t* hash, uint8_t len) const {
  if (len > PUB_KEY_SIZE) len = PUB_KEY_SIZE;
  return memcmp(hash, pub_key, len) == 0;
}

bool Identity::matches(const Identity& other) const { return matches(other.pub_key); }

bool Identity::matches(const uint8_t* other_pub) const {
  return memcmp(pub_key, other_pub, PUB_KEY_SIZE) == 0;
}

bool Identity::verify(const uint8_t* sig, const uint8_t* message, int msg_len) const {
  if (msg_len < 0) return false;
  Utils::initCrypto();
  return crypto_sign_verify_detached(sig, message, (unsigned long long)msg_len, pub_key) == 0;
}

bool Identity::readFrom(Stream& s) { return s.readBytes(pub_key, PUB_KEY_SIZE) == (size_t)PUB_KEY_SIZE; }

bool Identity::writeTo(Stream& s) const { return s.write(pub_key, PUB_KEY_SIZE) == (size_t)PUB_KEY_SIZE; }

void Identity::printTo(Print& p) const { Utils::printHex(p, pub_key, PUB_KEY_SIZE); }

LocalIdentity::LocalIdentity() { memset(prv_key, 0, sizeof(prv_key)); }

LocalIdentity::LocalIdentity(RNG* rng) {
  Utils::initCrypto();
  uint8_t seed[SEED_SIZE];
  rng->random(seed, sizeof(seed));
  crypto_hash_sha512(prv_key, seed, sizeof(seed));
  sodium_memzero(seed, sizeof(seed));
  clampScalar(prv_key);
  derivePublicKey(pub_key, prv_key);
}

void LocalIdentity::sign(uint8_t* sig, const uint8_t* message, int msg_len) const {
  Utils::initCrypto();
  unsigned long long mlen = msg_len > 0 ? (unsigned long long)msg_len : 0;
  uint8_t h[crypto_hash_sha512_BYTES];
  uint8_t r[32], k[32], a[32], ka[32];
  crypto_hash_sha512_state st;

  // r = SHA-512(prefix || M) mod L; R = r B
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, prv_key + 32, 32);
  crypto_hash_sha512_update(&st, message, mlen);
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(r, h);
  scalarTimesBase(sig, r);

  // k = SHA-512(R || A || M) mod L
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, sig, 32);
  crypto_hash_sha512_update(&st, pub_key, PUB_KEY_SIZE);
  crypto_hash_sha512_update(&st, message, mlen);
  crypto_hash_sha512_final(&st, h);
  crypto_core_ed25519_scalar_reduce(k, h);

  // S = r + k a mod L
  reduceScalar(a, prv_key);
  crypto_core_ed25519_scalar_mul(ka, k, a);
  crypto_core_ed25519_scalar_add(sig + 32, r, ka);

  sodium_memzero(h, sizeof(h));
  sodium_memzero(r, sizeof(r));
  sodium_memzero(a, sizeof(a));
  sodium_memzero(ka, sizeof(ka));
}

void LocalIdentity::calcSharedSecret(uint8_t* secret, const Identity& other) const {
  calcSharedSecret(secret, other.pub_key);
}

void LocalIdentity::calcSharedSecret(uint8_t* secret, const uint8_t* other_pub_key) const {
  Utils::initCrypto();
  uint8_t scalar[32], u[32];
  memcpy(scalar, prv_key, 32);
  clampScalar(scalar);
  edwardsToMontgomery(u, other_pub_key);
  // libsodium refuses points of small order without writing: their product is all zero.
  if (crypto_scalarmult_curve25519(secret, scalar, u) != 0) memset(secret, 0, SHARED_SECRET_SIZE);
  sodium_memzero(scalar, sizeof(scalar));
}

bool LocalIdentity::validatePrivateKey(const uint8_t* prv) {
  LocalIdentity candidate;
  candidate.readFrom(prv, PRV_KEY_SIZE);
  bool ok = candidate.pub_key[0] != 0x00 && candidate.pub_key[0] != 0xFF;
  if (ok) {
    LocalIdentity test;
    test.readFrom(TEST_PRV_KEY, PRV_KEY_SIZE);
    memcpy(test.pub_key, TEST_PUB_KEY, PUB_KEY_SIZE);
    uint8_t s1[SHARED_SECRET_SIZE], s2[SHARED_SECRET_SIZE];
    candidate.calcSharedSecret(s1, TEST_PUB_KEY);
    test.calcSharedSecret(s2, candidate.pub_key);
    ok = sodium_memcmp(s1, s2, sizeof(s1)) == 0 && !sodium_is_zero(s1, sizeof(s1));
    sodium_memzero(s1, sizeof(s1));
    sodium_memzero(s2, sizeof(s2));
  }
  sodium_memzero(candidate.prv_key, sizeof(candidate.prv_key));
  return ok;
}

bool LocalIdentity::readFrom(Stream& s) {
  if (s.readBytes(pub_key, PUB_KEY_SIZE) != (size_t)PUB_KEY_SIZE) return false;
  return s.readBytes(prv_key, PRV_KEY_SIZE) == (size_t)PRV_KEY_SIZE;
}

bool LocalIdentity::writeTo(Stream& s) const {
  if (s.write(pub_key, PUB_KEY_SIZE) != (size_t)PUB_KEY_SIZE) return false;
  return s.write(prv_key, PRV_KEY_SIZE) == (size_t)PRV_KEY_SIZE;
}

size_t LocalIdentity::writeTo(uint8_t* dest, size_t max_len) const {
  if (max_len < (size_t)PRV_KEY_SIZE) return 0;
  memcpy(dest, prv_key, PRV_KEY_SIZE);
  if (max_len < (size_t)(PRV_KEY_SIZE + PUB_KEY_SIZE)) return PRV_KEY_SIZE;
  memcpy(dest + PRV_KEY_SIZE, pub_key, PUB_KEY_SIZE);
  return PRV_KEY_SIZE + PUB_KEY_SIZE;
}

void LocalIdentity::readFrom(const uint8_t* src, size_t len) {
  if (len == (size_t)(PRV_KEY_SIZE + PUB_KEY_SIZE)) {
    memcpy(prv_key, src, PRV_KEY_SIZE);
    memcpy(pub_key, src + PRV_KEY_SIZE, PUB_KEY_SIZE);
  } else if (len == (size_t)PRV_KEY_SIZE) {
    Utils::initCrypto();
    memcpy(prv_key, src, PRV_KEY_SIZE);
    derivePublicKey(pub_key, prv_key);
  }
}

void LocalIdentity::printTo(Print& p) const {
  p.print("pub_key: ");
  Utils::printHex(p, pub_key, PUB_KEY_SIZE);
  p.println();
}

}  // namespace mesh
