// The local transport's ring: datagrams in order across the wrap, a full ring
// refusing, the sleeper's flag asking for exactly one wake, the largest
// datagram, and garbage from the other side emptying the ring.
#include "shm_ring.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zsim;

namespace {

struct Ring {
  RingHeader h;
  std::vector<uint8_t> data;
  ShmRing r;
  explicit Ring(uint32_t cap) : data(cap), r(&h, data.data(), cap) {}
};

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (uint8_t)(first + i);
  return v;
}

TEST(ShmRing, KeepsOrderAcrossTheWrapAndRefusesWhenFull) {
  Ring ring(256);
  uint8_t out[WIRE_MAX + 1];
  // Odd lengths, so records end at every alignment and wrap at several points.
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> a = bytes(1 + (i * 37) % 90, (uint8_t)i), b = bytes(3 + i % 5, (uint8_t)(i + 100));
    ASSERT_TRUE(ring.r.push(a.data(), a.size())) << i;
    ASSERT_TRUE(ring.r.push(b.data(), b.size())) << i;
    for (const auto& want : {a, b}) {
      long n = ring.r.pop(out, sizeof out);
      ASSERT_EQ(n, (long)want.size()) << i;
      EXPECT_EQ(std::vector<uint8_t>(out, out + n), want) << i;
    }
    EXPECT_TRUE(ring.r.empty());
  }
  EXPECT_EQ(ring.r.pop(out, sizeof out), -1);

  // Full: 60-byte records take 64 bytes; four fill the ring, a fifth is refused
  // and the ring gives back the four it took.
  std::vector<uint8_t> d = bytes(60, 1);
  for (int i = 0; i < 4; i++) ASSERT_TRUE(ring.r.push(d.data(), d.size())) << i;
  EXPECT_FALSE(ring.r.push(d.data(), 1));
  for (int i = 0; i < 4; i++) EXPECT_EQ(ring.r.pop(out, sizeof out), 60);
  EXPECT_EQ(ring.r.pop(out, sizeof out), -1);
  EXPECT_TRUE(ring.r.push(d.data(), d.size()));
}

TEST(ShmRing, CarriesTheLargestDatagramAndNothingLonger) {
  Ring ring(2048);
  uint8_t out[WIRE_MAX + 1];
  std::vector<uint8_t> big = bytes(WIRE_MAX, 7);
  for (int i = 0; i < 5; i++) { // wraps with a skip mark
    ASSERT_TRUE(ring.r.push(big.data(), big.size())) << i;
    ASSERT_EQ(ring.r.pop(out, sizeof out), (long)WIRE_MAX) << i;
    EXPECT_EQ(std::vector<uint8_t>(out, out + WIRE_MAX), big);
  }
  // Longer than the reader's buffer: dropped, the next one still comes.
  ASSERT_TRUE(ring.r.push(big.data(), big.size()));
  ASSERT_TRUE(ring.r.push(big.data(), 3));
  EXPECT_EQ(ring.r.pop(out, 100), -2);
  EXPECT_EQ(ring.r.pop(out, sizeof out), 3);
  Ring small(256);
  EXPECT_FALSE(small.r.push(big.data(), big.size())) << "never fits";
}

TEST(ShmRing, TheProducerWakesOnlyASleeperAndOnlyOnce) {
  Ring ring(256);
  uint8_t b[4] = {1, 2, 3, 4}, out[8];
  ASSERT_TRUE(ring.r.push(b, 4));
  EXPECT_FALSE(ring.r.wakeNeeded()) << "the consumer is awake";
  EXPECT_FALSE(ring.r.sleep()) << "work queued: no sleep";
  EXPECT_FALSE(ring.r.wakeNeeded());
  ASSERT_EQ(ring.r.pop(out, sizeof out), 4);
  EXPECT_TRUE(ring.r.sleep());
  ASSERT_TRUE(ring.r.push(b, 4));
  EXPECT_TRUE(ring.r.wakeNeeded());
  ASSERT_TRUE(ring.r.push(b, 4));
  EXPECT_FALSE(ring.r.wakeNeeded()) << "woken already";
}

TEST(ShmRing, GarbageFromTheOtherSideEmptiesTheRing) {
  uint8_t out[WIRE_MAX + 1];
  for (uint32_t len : {300u, 250u, ShmRing::SKIP}) {
    Ring ring(256);
    uint8_t b[8] = {};
    ASSERT_TRUE(ring.r.push(b, 8));
    memcpy(ring.data.data(), &len, 4); // the record's length overwritten
    EXPECT_EQ(ring.r.pop(out, sizeof out), -2) << len;
    EXPECT_TRUE(ring.r.empty()) << len;
    EXPECT_TRUE(ring.r.push(b, 8)) << len;
    EXPECT_EQ(ring.r.pop(out, sizeof out), 8) << len;
  }
}

} // namespace
