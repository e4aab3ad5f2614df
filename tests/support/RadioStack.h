#pragma once
// The node's radio objects wired as its board variant wires them: the
// SX1262 driver over the whole-frame hardware layer on an SPI bus, and the
// mesh radio wrapper on a stub board. Whatever stands behind the bus (a
// scripted chip, the simulated chip library) is the test's to bind.
#include <CustomSX1262.h>
#include <CustomSX1262Wrapper.h>
#include <WholeFrameHal.h>

#include "StubBoard.h"

namespace test_support {

struct RadioStack {
  // The chip link binds these pin numbers (NSS, RESET, BUSY, DIO1).
  enum : pin_size_t { PIN_NSS = 1, PIN_RESET = 2, PIN_BUSY = 3, PIN_DIO1 = 4 };

  explicit RadioStack(SPIClass& spi = SPI);
  RadioStack(const RadioStack&) = delete;
  RadioStack& operator=(const RadioStack&) = delete;

  StubBoard board;
  WholeFrameHal hal;
  Module mod;
  CustomSX1262 radio;
  CustomSX1262Wrapper wrapper;
};

} // namespace test_support
