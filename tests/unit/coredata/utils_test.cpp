/*
 * Checks hashing, encryption, hex and text splitting in Utils against published vectors and
 * hand-made edge cases. The datagram tests build on the primitives tested before them: a frame is
 * a two-byte MAC followed by AES blocks, and opening it checks the MAC before decrypting. Buffers
 * are often prefilled with 0xEE or 0x77, so that a write past the promised length, or by a refused
 * call, shows up.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <Print.h>

#include "Utils.h"
#include "Hex.h"

using test_support::bytesOf;
using test_support::unhex;
using mesh::Utils;

namespace {

// The 32-byte secret the datagram tests run under: AES key is its first half.
std::vector<uint8_t> secretWithAesKey(const std::string& key_hex) {
  auto s = unhex(key_hex);
  // The second half becomes 0x50 to 0x5F. The cipher does not use it, but the MAC does, since that
  // is keyed with all 32 bytes.
  for (int i = 0; i < 16; i++) s.push_back((uint8_t)(0x50 + i));
  return s;
}

// Collects printed characters in a string so that output can be compared as text.
class StringPrint : public Print {
public:
  std::string text;
  size_t write(uint8_t c) override {
    text.push_back((char)c);
    return 1;
  }
};

}  // namespace

// Message/digest pairs from cryptography_vectors hashes/SHA2/SHA256ShortMsg.rsp.
TEST(Sha256, KnownAnswersWholeAndInFragments) {
  struct { const char* msg; const char* md; } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"d3", "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
      {"b4190e", "dff2e73091f6c05e528896c4c831b9448653dc2ff043528f6769437bc7b975c2"},
      {"c299209682", "f0887fe961c9cd3beab957e8222494abb969b1ce4c6557976df8b0f6d20e9166"},
  };
  for (const auto& c : cases) {
    auto msg = unhex(c.msg);
    uint8_t h[32];
    Utils::sha256(h, 32, msg.data(), (int)msg.size());
    EXPECT_EQ(bytesOf(h, 32), unhex(c.md)) << c.msg;
    // The cut runs from 0 to the full size inclusive, so an empty first fragment and an empty
    // second one are both covered.
    for (size_t cut = 0; cut <= msg.size(); cut++) {
      uint8_t h2[32];
      Utils::sha256(h2, 32, msg.data(), (int)cut, msg.data() + cut, (int)(msg.size() - cut));
      EXPECT_EQ(bytesOf(h2, 32), unhex(c.md)) << c.msg << " cut " << cut;
    }
  }
  // A short hash is the digest's prefix and writes nothing more.
  uint8_t h[10];
  memset(h, 0xEE, sizeof(h));
  // A null message is accepted when its length is 0; the expected bytes are the start of the empty
  // message's digest in the table above.
  Utils::sha256(h, 8, nullptr, 0);
  EXPECT_EQ(bytesOf(h, 8), unhex("e3b0c44298fc1c14"));
  EXPECT_EQ(h[8], 0xEE);
}

// RFC 4231 cases, from cryptography_vectors HMAC/rfc-4231-sha256.txt.
TEST(HmacSha256, KnownAnswers) {
  // The keys are 20, 4 and 25 bytes long, all below SHA-256's 64-byte block, so they are used as
  // they are and not hashed first.
  struct { const char* key; const char* msg; const char* md; } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"0102030405060708090a0b0c0d0e0f10111213141516171819",
       "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
  };
  for (const auto& c : cases) {
    auto key = unhex(c.key), msg = unhex(c.msg);
    uint8_t mac[32];
    Utils::hmacSha256(mac, 32, key.data(), key.size(), msg.data(), (int)msg.size());
    EXPECT_EQ(bytesOf(mac, 32), unhex(c.md)) << c.key;
    // Splitting after the first byte needs a message of at least one byte, which each case has.
    Utils::hmacSha256(mac, 32, key.data(), key.size(), msg.data(), 1, msg.data() + 1, (int)msg.size() - 1);
    EXPECT_EQ(bytesOf(mac, 32), unhex(c.md)) << c.key << " in two fragments";
  }
}

TEST(BlockCipher, KnownAnswers) {
  // FIPS-197 example block; ciphertext from `openssl enc -aes-128-ecb -nopad`.
  auto secret = secretWithAesKey("009e604a6e419cd6a010ed980eea3d8a");
  auto pt = unhex("00112233445566778899aabbccddeeff");
  uint8_t out[48];
  ASSERT_EQ(Utils::encrypt(secret.data(), out, pt.data(), 16), 16);
  EXPECT_EQ(bytesOf(out, 16), unhex("69c4e0d86a7b0430d8cdb78070b4c55a"));
  uint8_t back[16];
  ASSERT_EQ(Utils::decrypt(secret.data(), back, out, 16), 16);
  EXPECT_EQ(bytesOf(back, 16), pt);

  // Two blocks, each on its own: ECBMMT128.rsp [ENCRYPT] COUNT = 1.
  secret = secretWithAesKey("77a2b7fecf87b161c8e11d216d8fcc16");
  pt = unhex("1b0a69b7bc534c16cecffae02cc5323190ceb413f1db3e9f0f79ba654c54b60e");
  // Both blocks go through one call with no IV or chaining, so the output is simply the two
  // enciphered blocks in order.
  ASSERT_EQ(Utils::encrypt(secret.data(), out, pt.data(), 32), 32);
  EXPECT_EQ(bytesOf(out, 32), unhex("ad5b089515e7821087c61652dc477ab1f2cc6331a70dfc59c9ffb0c723c682f6"));

  // ECBMMT128.rsp [DECRYPT] COUNT = 0.
  secret = secretWithAesKey("54ef4d0c5b260a9a8285ab6a6c68a662");
  auto ct = unhex("065bd5a9540d22d5d7b0f75d66cb8b30");
  ASSERT_EQ(Utils::decrypt(secret.data(), back, ct.data(), 16), 16);
  EXPECT_EQ(bytesOf(back, 16), unhex("46f2c98932349c338e9d67f744a1c988"));
}

TEST(BlockCipher, LengthsAndZeroFill) {
  auto secret = secretWithAesKey("009e604a6e419cd6a010ed980eea3d8a");
  uint8_t src[40];
  for (int i = 0; i < 40; i++) src[i] = (uint8_t)(i + 1);
  // Output length is the input rounded up to a multiple of 16: 17 gives 32 and 40 gives 48, while
  // 0 stays 0 and adds no block. The 64-byte buffer leaves a filler byte to check behind even the
  // longest result.
  struct { int in, out; } cases[] = {{0, 0}, {1, 16}, {15, 16}, {16, 16}, {17, 32}, {40, 48}};
  for (const auto& c : cases) {
    uint8_t out[64];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(Utils::encrypt(secret.data(), out, src, c.in), c.out) << c.in;
    EXPECT_EQ(out[c.out], 0xEE) << "wrote past the ciphertext for " << c.in;
  }
  // A partial block is enciphered as if zero-filled.
  uint8_t padded[16] = {0}, a[16], b[16];
  memcpy(padded, src, 5);
  Utils::encrypt(secret.data(), a, src, 5);
  Utils::encrypt(secret.data(), b, padded, 16);
  EXPECT_EQ(bytesOf(a, 16), bytesOf(b, 16));
}

// A frame is 2 MAC bytes plus the padded ciphertext, so 5 bytes become 2 + 16 = 18. Opening
// returns the padded length, 16, not the original 5: the frame does not carry the plaintext
// length, so a caller that needs it must get it from the content. An empty plaintext gives a frame
// of just the MAC, which opens to 0 bytes.
TEST(Datagram, FramedLengthsAndRoundTrip) {
  auto secret = secretWithAesKey("2b3f4c92420bce57e3989dce43c2c7c5");
  uint8_t src[40];
  for (int i = 0; i < 40; i++) src[i] = (uint8_t)(0x30 + i);
  struct { int in, framed, opened; } cases[] = {{0, 2, 0}, {5, 18, 16}, {16, 18, 16}, {17, 34, 32}, {40, 50, 48}};
  for (const auto& c : cases) {
    uint8_t framed[64], opened[64];
    ASSERT_EQ(Utils::encryptThenMAC(secret.data(), framed, src, c.in), c.framed) << c.in;
    // The MAC is the first two bytes of HMAC-SHA-256 under the whole secret.
    uint8_t mac[2];
    // The MAC is recomputed over the ciphertext that follows it, not over the plaintext.
    Utils::hmacSha256(mac, 2, secret.data(), 32, framed + 2, c.framed - 2);
    EXPECT_EQ(bytesOf(framed, 2), bytesOf(mac, 2)) << c.in;
    EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), opened, framed, c.framed), c.opened) << c.in;
    EXPECT_EQ(memcmp(opened, src, c.in), 0) << c.in;
    for (int i = c.in; i < c.opened; i++) EXPECT_EQ(opened[i], 0) << "fill byte " << i << " of " << c.in;
  }
}

// Computed with python3-cryptography (datagram_vectors.py): a secret whose
// halves differ, and a plaintext that ends in a partial block.
TEST(Datagram, KnownAnswer) {
  // Because the halves differ, using the wrong one as AES key, or keying the HMAC with just one
  // half, would change the result. The 25-byte plaintext fills two blocks, 32 bytes, and the MAC
  // makes 34; the last 7 bytes are zero fill.
  const auto secret = unhex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0");
  const std::string plain = "framed datagram, 2 blocks";
  const auto expect = unhex("ee8cc232c49eb13bbc60e71374b9337293616d9c3e775ba670cf6cdb7c8fa8acd2f4");
  uint8_t framed[64];
  ASSERT_EQ(Utils::encryptThenMAC(secret.data(), framed, (const uint8_t*)plain.data(), (int)plain.size()), 34);
  EXPECT_EQ(bytesOf(framed, 34), expect);

  uint8_t opened[64];
  ASSERT_EQ(Utils::MACThenDecrypt(secret.data(), opened, expect.data(), (int)expect.size()), 32);
  EXPECT_EQ(std::string((const char*)opened, plain.size()), plain);
  for (size_t i = plain.size(); i < 32; i++) EXPECT_EQ(opened[i], 0) << "fill byte " << i;
}

TEST(Datagram, RejectsShortTamperedOrForeign) {
  auto secret = secretWithAesKey("2b3f4c92420bce57e3989dce43c2c7c5");
  uint8_t src[16] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t framed[18];
  ASSERT_EQ(Utils::encryptThenMAC(secret.data(), framed, src, 16), 18);

  uint8_t dest[32];
  memset(dest, 0xEE, sizeof(dest));
  // A frame needs more than its two MAC bytes to yield anything, so lengths 2, 1 and 0 all return
  // 0.
  EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), dest, framed, 2), 0);
  EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), dest, framed, 1), 0);
  EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), dest, framed, 0), 0);

  // Flips each of the 144 bits in turn: the first 16 damage the MAC itself, the other 128 the
  // ciphertext it covers.
  for (int bit = 0; bit < 18 * 8; bit++) {
    uint8_t bad[18];
    memcpy(bad, framed, 18);
    bad[bit / 8] ^= (uint8_t)(1 << (bit % 8));
    EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), dest, bad, 18), 0) << "bit " << bit;
  }
  // A secret that differs in the HMAC-only half fails too.
  auto other = secret;
  // The AES key is unchanged here, so decryption alone would succeed; the refusal comes from the
  // MAC.
  other[31] ^= 1;
  EXPECT_EQ(Utils::MACThenDecrypt(other.data(), dest, framed, 18), 0);
  // One buffer served all the refused calls above, so this single check shows that none of them
  // wrote plaintext before deciding.
  for (uint8_t b : dest) EXPECT_EQ(b, 0xEE) << "a refused datagram wrote output";
}

TEST(Datagram, RaggedCiphertextOpensWholeBlocksOnly) {
  auto secret = secretWithAesKey("2b3f4c92420bce57e3989dce43c2c7c5");
  uint8_t ragged[22];
  for (int i = 0; i < 22; i++) ragged[i] = (uint8_t)(i * 7);
  // The MAC has to be right, or the frame would be refused before its odd length mattered. It
  // covers all 20 bytes, which are one block and 4 left over; the 4 are dropped and 16 bytes come
  // back.
  Utils::hmacSha256(ragged, 2, secret.data(), 32, ragged + 2, 20);
  uint8_t dest[32];
  memset(dest, 0xEE, sizeof(dest));
  EXPECT_EQ(Utils::MACThenDecrypt(secret.data(), dest, ragged, 22), 16);
  EXPECT_EQ(dest[16], 0xEE);
}

TEST(Hex, ToHexFromHexAndPrintHex) {
  const uint8_t bytes[] = {0xAB, 0x01};
  // Four digits and the terminator.
  char text[5];
  Utils::toHex(text, bytes, 2);
  EXPECT_STREQ(text, "AB01");

  // The text must have exactly two digits for each requested byte, otherwise the call fails and
  // leaves dest alone. Characters that are not hex digits do not make it fail: they count as 0, so
  // "0g9Z" gives 0x00 0x90. Callers that must reject such text can test it first with isHexChar.
  struct { const char* text; int size; bool ok; std::vector<uint8_t> out; } cases[] = {
      {"A", 1, false, {0x77}},         {"ABC", 1, false, {0x77}}, {"zz", 1, true, {0x00}},
      {"aF", 1, true, {0xAF}},         {"", 0, true, {}},         {"0g9Z", 2, true, {0x00, 0x90}},
      {"DEADBEEF", 4, true, {0xDE, 0xAD, 0xBE, 0xEF}},
  };
  for (const auto& c : cases) {
    // At least one byte is allocated, so that data() points to real storage when size is 0.
    std::vector<uint8_t> dest(c.size > 0 ? c.size : 1, 0x77);
    EXPECT_EQ(Utils::fromHex(dest.data(), c.size, c.text), c.ok) << c.text;
    // Cut to the expected length before comparing, which turns the spare byte of the size 0 case
    // into an empty result.
    dest.resize(c.out.size());
    EXPECT_EQ(dest, c.out) << c.text;
  }

  EXPECT_TRUE(Utils::isHexChar('0'));
  EXPECT_TRUE(Utils::isHexChar('f'));
  EXPECT_FALSE(Utils::isHexChar('g'));

  StringPrint out;
  Utils::printHex(out, bytes, 2);
  EXPECT_EQ(out.text, "AB01");
}

TEST(ParseTextParts, Splitting) {
  // An empty part counts at the start or in the middle, but a trailing separator adds none: "a,"
  // is one part. When max is reached the rest is dropped, and the last part still ends at its
  // separator, so "a b c" with max 2 gives "b" and not "b c".
  struct { const char* text; char sep; int max; std::vector<std::string> parts; } cases[] = {
      {"a,,b", ',', 5, {"a", "", "b"}},
      {"a b c", ' ', 2, {"a", "b"}},
      {"a,", ',', 5, {"a"}},
      {",a", ',', 5, {"", "a"}},
      {"", ',', 5, {}},
      {"abc", ',', 0, {}},
      {"set name x", ' ', 8, {"set", "name", "x"}},
  };
  for (const auto& c : cases) {
    char buf[32];
    // The parser takes a mutable buffer, so each case is copied out of its literal first.
    strcpy(buf, c.text);
    const char* parts[8];
    int n = Utils::parseTextParts(buf, parts, c.max, c.sep);
    // Must stop the test on a mismatch, as the loop below would otherwise read past the filled or
    // expected parts.
    ASSERT_EQ(n, (int)c.parts.size()) << c.text;
    for (int i = 0; i < n; i++) EXPECT_EQ(parts[i], c.parts[i]) << c.text << " part " << i;
  }
}
