/*
 * Checks how SPIClass hands transfers to an attached chip and what it returns when there is none.
 * The fake chip answers with complements, so a reply can't be mistaken for an echo of the input,
 * and its record shows how the bytes were grouped into calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "SPI.h"

namespace {

// Answers each byte with its complement and records the frames it got.
class EchoChip : public SPIChip {
public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    std::vector<uint8_t> frame(len, 0);
    // Copying the input first keeps the answer right when `out` and `in` are the same buffer. A
    // null `out` counts as zeros.
    if (out) memcpy(frame.data(), out, len);
    frames.push_back(frame);
    if (in)
      for (size_t i = 0; i < len; i++) in[i] = static_cast<uint8_t>(~frame[i]);
    return 0;
  }
  std::vector<std::vector<uint8_t>> frames;
};

TEST(Spi, TransfersGoToTheChipWholeAndZerosWithoutOne) {
  SPIClass spi;
  uint8_t buf[3] = {1, 2, 3};
  EXPECT_EQ(spi.transfer(0x55), 0);
  spi.transfer(buf, sizeof buf);
  EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);

  auto chip = std::make_shared<EchoChip>();
  spi.setChip(chip);
  EXPECT_EQ(spi.transfer(0x0F), 0xF0);
  uint8_t frame[3] = {0x00, 0x80, 0xFF};
  spi.transfer(frame, sizeof frame); // in place
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0x7F);
  EXPECT_EQ(frame[2], 0x00);
  const uint8_t out[2] = {0xAA, 0x01};
  uint8_t in[2] = {};
  spi.transfer(out, in, 2);
  EXPECT_EQ(in[0], 0x55);
  EXPECT_EQ(in[1], 0xFE);
  // One frame for each transfer since setChip(): 1, 3 and 2 bytes long.
  ASSERT_EQ(chip->frames.size(), 3u);
  EXPECT_EQ(chip->frames[1].size(), 3u); // one call per buffer, not per byte

  spi.beginTransaction(SPISettings(2000000, MSBFIRST, SPI_MODE0));
  EXPECT_TRUE(spi.inTransaction());
  EXPECT_EQ(spi.settings().clock, 2000000u);
  spi.endTransaction();
  EXPECT_FALSE(spi.inTransaction());
}

} // namespace
