/*
 * Answers come straight from the public fields, and requests are counted without being carried
 * out, so reboot and powerOff return.
 */
#include "StubBoard.h"

namespace test_support {

uint16_t StubBoard::getBattMilliVolts() { return batt_milli_volts; }
const char* StubBoard::getManufacturerName() const { return manufacturer; }
void StubBoard::onBeforeTransmit() { before_tx++; }
void StubBoard::onAfterTransmit() { after_tx++; }
void StubBoard::reboot() { reboots++; }
void StubBoard::powerOff() { poweroffs++; }
// Returns at once, whatever wait was asked for.
void StubBoard::idle(uint32_t) {}
uint8_t StubBoard::getStartupReason() const { return startup_reason; }

} // namespace test_support
