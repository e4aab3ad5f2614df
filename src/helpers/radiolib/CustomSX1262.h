#pragma once
// The node's SX1262: its start-up configuration, a receive that latches
// preamble and header events, and a reception-in-progress test with limits.
#include <SPI.h>
#include <SX1262.h>
#include <cstdint>

class CustomSX1262 : public SX1262 {
public:
  explicit CustomSX1262(Module* mod) : SX1262(mod) {}

  // Brings the modem up; on failure prints "ERROR: radio init failed: <status>".
  // The SPI device is the module's already; the argument is unused.
  bool std_init(SPIClass* spi = nullptr);

  using SX1262::startReceive;
  int16_t startReceive() override;

  bool isReceiving();

  void setPreambleMillis(uint32_t ms) { _preambleMillis = ms; }
  void setMaxPayloadMillis(uint32_t ms) { _maxPayloadMillis = ms; }
  uint32_t getPreambleMillis() const { return _preambleMillis; }
  uint32_t getMaxPayloadMillis() const { return _maxPayloadMillis; }

  bool getRxBoostedGainMode();

private:
  uint32_t _preambleMillis = 66;
  uint32_t _maxPayloadMillis = 3934;
  uint32_t _activityAt = 0;
  bool _headerSeen = false;
};
