#pragma once
// The link between the host framework and the simulated SX1262 library: the
// chip behind the SPI device and the NSS, RESET, BUSY and DIO1 pins.
#include <PortduinoGPIO.h>
#include <SPI.h>

#include "zorvic_sx1262.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Opens the station and chip, installs the chip behind SPI and binds the four
// pins. Prints the reason on standard error and exits with status 1 on failure.
void native_radio_backend_init();

// The library's pin callback (any thread).
void onPin(void* ctx, int pin, int level);

// The fallback when `name` is unset or empty, otherwise its atoi value.
int envInt(const char* name, int fallback);

// Where the station joins the ether, as the environment gives it.
struct ZorvicLinkConfig {
  int station = 0;
  std::string bind;
  std::string ether;
  bool ether_set = false; // QUORVEL_ETHER present, even if empty
};
ZorvicLinkConfig zorvicLinkConfigFromEnv();

// Each SPI transfer of the driver goes to the library as one frame.
class SimChip : public SPIChip {
public:
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool flag) override;

private:
  std::vector<uint8_t> out_, in_;
};

struct SpiAccess {
  static void install(SPIClass& spi, std::shared_ptr<SPIChip> chip);
};

// Chip select is only stored: frames are delimited by whole transfers.
class NssPin : public GPIOPin {
public:
  explicit NssPin(pin_size_t num) : GPIOPin(num, "NSS", true) {}
};

// A rising edge (the end of the driver's reset pulse) resets the chip.
class ResetPin : public GPIOPin {
public:
  explicit ResetPin(pin_size_t num) : GPIOPin(num, "RESET", true) {}
  void writePin(PinLevel level) override;

private:
  PinLevel level_ = HIGH;
};

// Reads a level the library last reported (BUSY).
class LevelPin : public GPIOPin {
public:
  LevelPin(pin_size_t num, const char* name, volatile int* level) : GPIOPin(num, name, true), level_(level) {}
  PinLevel readPinHardware() override;

private:
  volatile int* level_;
};

// Turns every rising edge the library reported into a LOW -> HIGH transition
// seen by the framework, even when the line was never read low.
class Dio1Pin : public GPIOPin {
public:
  explicit Dio1Pin(pin_size_t num) : GPIOPin(num, "DIO1", true) {}
  PinLevel readPinHardware() override;

private:
  unsigned int seen_ = 0;
  PinLevel last_ = LOW;
};
