#pragma once
// The SPI device. Transfers go to a replaceable SPIChip; without one, reads
// return zeros.
#include <cstddef>
#include <cstdint>
#include <memory>

enum SPIBitOrder : uint8_t { LSBFIRST = 0, MSBFIRST = 1 };
enum SPIMode : uint8_t { SPI_MODE0 = 0, SPI_MODE1 = 1, SPI_MODE2 = 2, SPI_MODE3 = 3 };

class SPISettings {
public:
  SPISettings() = default;
  SPISettings(uint32_t clock, uint8_t bitOrder, uint8_t dataMode)
      : clock(clock), bitOrder(bitOrder), dataMode(dataMode) {}
  uint32_t clock = 4000000;
  uint8_t bitOrder = MSBFIRST;
  uint8_t dataMode = SPI_MODE0;
};

// What sits behind the SPI device. `out` or `in` may be null; both may be the
// same buffer. `flag` is a chip-select hint that chips may ignore.
class SPIChip {
public:
  virtual ~SPIChip() = default;
  virtual int transfer(const uint8_t* out, uint8_t* in, size_t len, bool flag) = 0;
};

class SPIClass {
public:
  void begin() {}
  void end() {}
  void beginTransaction(const SPISettings& settings) { _settings = settings; _inTransaction = true; }
  void endTransaction() { _inTransaction = false; }
  uint8_t transfer(uint8_t data);
  // Exchanges `count` bytes in place.
  void transfer(void* buf, size_t count);
  void transfer(const void* out, void* in, size_t count);

  void setChip(std::shared_ptr<SPIChip> chip) { _chip = std::move(chip); }
  SPIChip* chip() const { return _chip.get(); }
  const SPISettings& settings() const { return _settings; }
  bool inTransaction() const { return _inTransaction; }

private:
  std::shared_ptr<SPIChip> _chip;
  SPISettings _settings;
  bool _inTransaction = false;
};

extern SPIClass SPI;
