/*
 * Tests the identity classes against published vectors and libsodium: signing, shared secrets,
 * private key validation, both storage forms and hash prefixes. The signature vectors pass through
 * parseLine and expand into the stored 64-byte private form, which fromPrivate loads so that the
 * public key has to be derived. Other tests generate keys from CountingRNG, where two generators
 * with the same start and the same calls give the same seed. MemStream stands in for a file whose
 * capacity or contents can be cut short.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include <Stream.h>

#include "Identity.h"
#include "Utils.h"
#include "Hex.h"

using test_support::bytesOf;
using test_support::unhex;
using mesh::Identity;
using mesh::LocalIdentity;

namespace {

// RFC 8032 section 7.1 tests 1-3 and one longer message: the first lines and
// line 100 of cryptography_vectors asymmetric/Ed25519/sign.input
// (seed||pub : pub : message : signature||message :).
const char* const SIGN_INPUT[] = {
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60d75a980182b10ab7d54bfed3c964073a"
    "0ee172f3daa62325af021a68f707511a:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511"
    "a::e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
    "46bd25bf5f0595bbe24655141438e7a100b:",
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb3d4017c3e843895a92b70aa74d1b7ebc"
    "9c982ccf2ec4968cc0cd55f12af4660c:3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660"
    "c:72:92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
    "11d8c387b2eaeb4302aeeb00d291612bb0c0072:",
    "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7fc51cd8e6218a1a38da47ed00230f058"
    "0816ed13ba3303ac5deb911548908025:fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb91154890802"
    "5:af82:6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7609"
    "84dc6594a7c15e9716ed28dc027beceea1ec40aaf82:",
    "f215d34fe2d757cff9cf5c05430994de587987ce45cb0459f61ec6c825c622591ed506485b09a6450be7c9337d9fe87e"
    "f99c96f8bd11cd631ca160d0fd73067e:1ed506485b09a6450be7c9337d9fe87ef99c96f8bd11cd631ca160d0fd73067"
    "e:fbed2a7df418ec0e8036312ec239fcee6ef97dc8c2df1f2e14adee287808b788a6072143b851d975c8e8a0299df846"
    "b19113e38cee83da71ea8e9bd6f57bdcd3557523f4feb616caa595aea01eb0b3d490b99b525ea4fbb9258bc7fbb0deea"
    "8f568cb2:cbef65b6f3fd580969fc3340cfae4f7c99df1340cce54626183144ef468871634b0a5c0033534108e1c67c0"
    "dc99d3014f01084e98c95e1014b309b1dbb2e6704fbed2a7df418ec0e8036312ec239fcee6ef97dc8c2df1f2e14adee2"
    "87808b788a6072143b851d975c8e8a0299df846b19113e38cee83da71ea8e9bd6f57bdcd3557523f4feb616caa595aea"
    "01eb0b3d490b99b525ea4fbb9258bc7fbb0deea8f568cb2:",
};

// seed and pub hold 32 bytes and sig 64, while msg may be empty, as it is in the first vector.
struct SignVector {
  std::vector<uint8_t> seed, pub, msg, sig;
};

// A field is stored when its closing colon is reached, so the line has to end in one or its last
// field is lost. The first field is seed and public key together, of which 64 hex digits are the
// seed. The fourth is the signature with the message appended: in the second vector it ends in the
// message 72, and keeping 128 digits drops that.
SignVector parseLine(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == ':') {
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  SignVector v;
  v.seed = unhex(f[0].substr(0, 64));
  v.pub = unhex(f[1]);
  v.msg = unhex(f[2]);
  v.sig = unhex(f[3].substr(0, 128));
  return v;
}

// The stored form: SHA-512 of the seed, first half clamped.
std::vector<uint8_t> expand(const std::vector<uint8_t>& seed) {
  std::vector<uint8_t> h(64);
  crypto_hash_sha512(h.data(), seed.data(), seed.size());
  // Clearing the low three bits makes the scalar a multiple of 8, which cancels any small-order
  // part of a point it is multiplied with.
  h[0] &= 0xF8;
  // Bit 255 is cleared and bit 254 set, so a last byte of 0xFF becomes 0x7F. The upper 32 bytes
  // stay as hashed, since Ed25519 signing uses them to derive its nonce and not as a scalar.
  h[31] &= 0x3F;
  h[31] |= 0x40;
  return h;
}

// Counts up from a start byte, so each instance gives a different, repeatable seed.
class CountingRNG : public mesh::RNG {
public:
  explicit CountingRNG(uint32_t start) : _next(start) {}
  void random(uint8_t* dest, size_t sz) override {
    // With a start of 7 the first bytes are 217, 224 and 231. The counter moves once per call and
    // not per byte, so two generators stay in step only if they get the same number of calls.
    for (size_t i = 0; i < sz; i++) dest[i] = (uint8_t)(_next * 31 + i * 7 + (_next >> 8));
    _next++;
  }

private:
  uint32_t _next;
};

// Fixed-capacity in-memory stream.
class MemStream : public Stream {
public:
  // A write at capacity returns 0, and a read at the end returns -1. The read position is separate
  // from writing, so a stream just written can be read from its start without a rewind. Tests may
  // also fill data directly, which bypasses the capacity.
  explicit MemStream(size_t capacity) : _cap(capacity) {}
  std::vector<uint8_t> data;
  size_t pos = 0;
  size_t write(uint8_t c) override {
    if (data.size() >= _cap) return 0;
    data.push_back(c);
    return 1;
  }
  int available() override { return (int)(data.size() - pos); }
  int read() override { return pos < data.size() ? data[pos++] : -1; }
  int peek() override { return pos < data.size() ? data[pos] : -1; }

private:
  size_t _cap;
};

// Handing over exactly 64 bytes makes readFrom compute the public key from the scalar. Other
// lengths are treated differently, as BufferExportAndImport shows.
LocalIdentity fromPrivate(const std::vector<uint8_t>& prv) {
  LocalIdentity id;
  id.readFrom(prv.data(), prv.size());
  return id;
}

}  // namespace

TEST(Ed25519, Rfc8032FromExpandedKey) {
  for (const char* line : SIGN_INPUT) {
    SignVector v = parseLine(line);
    LocalIdentity id = fromPrivate(expand(v.seed));
    EXPECT_EQ(bytesOf(id.pub_key, 32), v.pub) << line;
    uint8_t sig[64];
    // Ed25519 signatures are deterministic, so the output can be compared byte for byte with the
    // vector and not just verified.
    id.sign(sig, v.msg.data(), (int)v.msg.size());
    EXPECT_EQ(bytesOf(sig, 64), v.sig) << line;

    // The peer is built from the public key alone, so verification cannot lean on private data.
    Identity peer(v.pub.data());
    EXPECT_TRUE(peer.verify(v.sig.data(), v.msg.data(), (int)v.msg.size()));
    auto bad_sig = v.sig;
    // Byte 40 lies in the second half of the signature, the scalar S, and one flipped bit there
    // must be enough for a refusal.
    bad_sig[40] ^= 0x01;
    EXPECT_FALSE(peer.verify(bad_sig.data(), v.msg.data(), (int)v.msg.size()));
    auto bad_msg = v.msg;
    // The added zero byte leaves the existing content alone and changes only the length. For the
    // first vector it turns the empty message into a message of one byte.
    bad_msg.push_back(0);
    EXPECT_FALSE(peer.verify(v.sig.data(), bad_msg.data(), (int)bad_msg.size()));
  }
}

TEST(Ed25519, ScalarWithBit255SignsForTheKeyItReports) {
  SignVector v = parseLine(SIGN_INPUT[1]);
  auto prv = expand(v.seed);
  // Clamping leaves byte 31 between 0x40 and 0x7F, and this moves it to between 0xC0 and 0xFF. The
  // scalar is now a different number, so the public key differs from the vector's. Signing must
  // use the same scalar as the key derivation, or the signature would not verify under the
  // reported key.
  prv[31] |= 0x80;
  LocalIdentity id = fromPrivate(prv);
  EXPECT_NE(bytesOf(id.pub_key, 32), v.pub);
  uint8_t sig[64];
  id.sign(sig, v.msg.data(), (int)v.msg.size());
  EXPECT_TRUE(id.verify(sig, v.msg.data(), (int)v.msg.size()));
}

TEST(LocalIdentityKeys, GeneratedFromSeedOfTheRng) {
  // The constructor consumes the seed inside, so a second generator with the same start is used to
  // obtain a copy of it for the expected values.
  CountingRNG rng(7), same(7);
  LocalIdentity id(&rng);
  uint8_t seed[32];
  same.random(seed, 32);
  EXPECT_EQ(bytesOf(id.prv_key, 64), expand(std::vector<uint8_t>(seed, seed + 32)));
  uint8_t pk[32], sk[64];
  // libsodium derives the public key from the seed by itself, which checks the result
  // independently of expand.
  crypto_sign_seed_keypair(pk, sk, seed);
  EXPECT_EQ(bytesOf(id.pub_key, 32), bytesOf(pk, 32));
  CountingRNG other(8);
  EXPECT_FALSE(LocalIdentity(&other).matches(id));
}

// RFC 7748 section 5.2 vectors from cryptography_vectors asymmetric/X25519/rfc7748.txt.
// The peer keys are the Edwards encodings of INPUT_U, y = (u - 1) / (u + 1),
// computed with python; the first lies on the curve, the second on its twist.
// The third pairs RFC 8032 key 1's scalar with key 2's public key, a key
// libsodium converts itself; its answer is python cryptography's X25519 over
// the converted u.
TEST(SharedSecret, KnownAnswers) {
  struct { const char* scalar; const char* peer_y; const char* out; } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "62966d062ebdc2010683a00f23f9d8833d8ae87586dff5dc8baac4b7ffaade22",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "f0fccb72b175f569296bcceae3e9b7caec4ea9b71c3644d779eb87f7a570be42",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"307c83864f2833cb427a2ef1c00a013cfdff2768d980c0a3a520f006904de94f",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
       "5166f24a6918368e2af831a4affadd97af0ac326bdf143596c045967cc00230e"},
  };
  for (const auto& c : cases) {
    LocalIdentity id;
    auto scalar = unhex(c.scalar);
    // Only the scalar half of the private key is filled in and the public key is left alone, so
    // the secret may depend on nothing else. The first scalar is not clamped: its first byte 0xA5
    // must act as 0xA0 and its last byte 0xC4 as 0x44, which calcSharedSecret has to take care of.
    memcpy(id.prv_key, scalar.data(), 32);
    auto peer = unhex(c.peer_y);
    uint8_t secret[32];
    id.calcSharedSecret(secret, peer.data());
    EXPECT_EQ(bytesOf(secret, 32), unhex(c.out)) << c.scalar;
    // The sign bit of x does not enter the conversion.
    peer[31] |= 0x80;
    id.calcSharedSecret(secret, peer.data());
    EXPECT_EQ(bytesOf(secret, 32), unhex(c.out)) << c.scalar << " with top bit";
  }
}

TEST(SharedSecret, BothEndsAgreeAndKeysOutsideTheGroupFollowTheFormula) {
  CountingRNG ra(100), rb(200);
  LocalIdentity a(&ra), b(&rb);
  uint8_t ab[32], ba[32];
  // One side passes the Identity object and the other the raw 32 bytes, so both overloads are
  // covered and must agree.
  a.calcSharedSecret(ab, b);
  b.calcSharedSecret(ba, a.pub_key);
  EXPECT_EQ(bytesOf(ab, 32), bytesOf(ba, 32));
  EXPECT_FALSE(sodium_is_zero(ab, 32));

  // b's key plus the point of order 2: outside the prime-order group, so
  // libsodium will not convert it, yet the clamped scalar cancels the extra
  // point and the secret must be the same.
  uint8_t order2[32];
  memset(order2, 0xFF, 32);
  // Little-endian, these bytes are 2^255 - 20, which is -1 modulo the field prime. The point with
  // y = -1 and x = 0 is the one of order 2.
  order2[0] = 0xEC;
  order2[31] = 0x7F;
  uint8_t shifted[32], u[32];
  ASSERT_EQ(crypto_core_ed25519_add(shifted, b.pub_key, order2), 0);
  // This makes sure that libsodium really refuses the shifted key. If it converted the key, the
  // comparison below would no longer exercise the case it is meant for.
  ASSERT_NE(crypto_sign_ed25519_pk_to_curve25519(u, shifted), 0);
  uint8_t s[32];
  a.calcSharedSecret(s, shifted);
  EXPECT_EQ(bytesOf(s, 32), bytesOf(ab, 32));

  // The neutral element has small order: the product is all zero.
  uint8_t neutral[32] = {0x01};
  // With y = 1 the denominator of u = (1 + y) / (1 - y) is zero. The call must still complete and
  // fill the secret with zeros.
  a.calcSharedSecret(s, neutral);
  EXPECT_TRUE(sodium_is_zero(s, 32));
}

TEST(ValidatePrivateKey, AcceptsGoodKeysRejectsBadOnes) {
  CountingRNG rng(1);
  bool saw_low = false, saw_high = false, saw_good = false;
  for (int i = 0; i < 4000 && !(saw_low && saw_high && saw_good); i++) {
    LocalIdentity id(&rng);
    // A private key is refused when the public key derived from it starts with 0x00 or 0xFF, even
    // if its scalar is well formed. The loop looks for one example of each edge value and one
    // ordinary key, and stops early once it has all three.
    bool edge = id.pub_key[0] == 0x00 || id.pub_key[0] == 0xFF;
    EXPECT_EQ(LocalIdentity::validatePrivateKey(id.prv_key), !edge) << std::hex << int(id.pub_key[0]);
    saw_low |= id.pub_key[0] == 0x00;
    saw_high |= id.pub_key[0] == 0xFF;
    saw_good |= !edge;
  }
  EXPECT_TRUE(saw_low && saw_high && saw_good);

  CountingRNG r2(50);
  LocalIdentity id(&r2);
  // The unmodified key has to be accepted first, otherwise the refusal after the bit change would
  // prove nothing.
  ASSERT_TRUE(LocalIdentity::validatePrivateKey(id.prv_key)) << "pick another seed";
  uint8_t bad[64];
  memcpy(bad, id.prv_key, 64);
  bad[0] |= 0x01;  // unclamped scalar: X25519 would use another one
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(bad));
  memset(bad, 0, sizeof(bad));
  EXPECT_FALSE(LocalIdentity::validatePrivateKey(bad));
}

TEST(LocalIdentityForms, BufferExportAndImport) {
  CountingRNG rng(3);
  LocalIdentity id(&rng);
  uint8_t buf[100];
  // The 0xEE fill shows which bytes were touched. Below 64 bytes of room nothing is written, from
  // 64 to 95 only the private key is, and from 96 on the public key follows it.
  memset(buf, 0xEE, sizeof(buf));
  EXPECT_EQ(id.writeTo(buf, 63), 0u);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(id.writeTo(buf, 64), 64u);
  EXPECT_EQ(bytesOf(buf, 64), bytesOf(id.prv_key, 64));
  EXPECT_EQ(buf[64], 0xEE);
  EXPECT_EQ(id.writeTo(buf, 95), 64u);
  EXPECT_EQ(id.writeTo(buf, 100), 96u);
  EXPECT_EQ(bytesOf(buf + 64, 32), bytesOf(id.pub_key, 32));

  // Reading goes by exact length, unlike writing. 96 bytes load both keys, 64 load the private key
  // and derive the public one, and a length in between such as 80 leaves an identity of zeros.
  LocalIdentity from96, from64, from80;
  from96.readFrom(buf, 96);
  from64.readFrom(buf, 64);
  from80.readFrom(buf, 80);
  EXPECT_TRUE(from96.matches(id));
  EXPECT_EQ(bytesOf(from96.prv_key, 64), bytesOf(id.prv_key, 64));
  EXPECT_TRUE(from64.matches(id)) << "derived public key differs";
  EXPECT_EQ(bytesOf(from80.prv_key, 64), std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(from80.matches(Identity()));
}

TEST(LocalIdentityForms, StreamFileForm) {
  CountingRNG rng(4);
  LocalIdentity id(&rng);
  MemStream file(1000);
  ASSERT_TRUE(id.writeTo(file));
  ASSERT_EQ(file.data.size(), 96u);
  // The stream form puts the public key first and the private key after it, the reverse of the
  // buffer form, so the two cannot be exchanged although both take 96 bytes.
  EXPECT_EQ(bytesOf(file.data.data(), 32), bytesOf(id.pub_key, 32));
  LocalIdentity back;
  EXPECT_TRUE(back.readFrom(file));
  EXPECT_TRUE(back.matches(id));
  EXPECT_EQ(bytesOf(back.prv_key, 64), bytesOf(id.prv_key, 64));

  MemStream truncated(1000);
  // 95 bytes end one short in the private key, and the 20 bytes used below end within the public
  // key. Both reads must report failure.
  truncated.data.assign(file.data.begin(), file.data.begin() + 95);
  EXPECT_FALSE(LocalIdentity().readFrom(truncated));
  MemStream pub_only(1000);
  pub_only.data.assign(file.data.begin(), file.data.begin() + 20);
  EXPECT_FALSE(LocalIdentity().readFrom(pub_only));

  // Fifty bytes take the public key and 18 bytes of the private key, so the write fails partway
  // through the second part.
  MemStream full(50);
  EXPECT_FALSE(id.writeTo(full));
}

TEST(IdentityHashes, PrefixesAndMatching) {
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = (uint8_t)(0x10 + i);
  Identity id(key);
  // Only three bytes are ever requested, so the fourth stays 0 and would reveal a copy that runs
  // too far.
  uint8_t h[4] = {0};
  EXPECT_EQ(id.copyHashTo(h), 1);
  EXPECT_EQ(h[0], 0x10);
  EXPECT_EQ(id.copyHashTo(h, 3), 3);
  EXPECT_EQ(bytesOf(h, 4), (std::vector<uint8_t>{0x10, 0x11, 0x12, 0}));
  EXPECT_TRUE(id.isHashMatch(h));
  EXPECT_TRUE(id.isHashMatch(h, 3));
  // The change is in the third byte, so a two-byte comparison still matches and a three-byte one
  // does not.
  h[2] ^= 1;
  EXPECT_TRUE(id.isHashMatch(h, 2));
  EXPECT_FALSE(id.isHashMatch(h, 3));
  EXPECT_TRUE(id.matches(key));
  key[31] ^= 1;
  EXPECT_FALSE(id.matches(key));
  // The hex constructor takes upper and lower case digits alike. A string too short for a key, as
  // on the next line, gives the same identity as the default constructor.
  EXPECT_TRUE(id.matches(Identity("101112131415161718191A1B1C1D1E1F202122232425262728292a2b2c2d2e2f")));
  EXPECT_TRUE(Identity("1011").matches(Identity()));
}
