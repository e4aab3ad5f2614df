/*
 * Builds the radio layers from the bus up, in member declaration order.
 */
#include "RadioStack.h"

namespace test_support {

RadioStack::RadioStack(SPIClass& spi)
    : hal(spi, SPISettings(2000000, MSBFIRST, SPI_MODE0)), mod(&hal, PIN_NSS, PIN_DIO1, PIN_RESET, PIN_BUSY),
      radio(&mod), wrapper(radio, board) {}

} // namespace test_support
