#pragma once
// What every modem driver offers the code above it, independent of the chip.
#include <cstddef>
#include <cstdint>

#include "RadioLibStatus.h"

// Interrupt events in the library's own numbering: bit n of a flag mask is
// event n. Drivers map them onto their chip's IRQ bits.
#define RADIOLIB_IRQ_TX_DONE 0x00
#define RADIOLIB_IRQ_RX_DONE 0x01
#define RADIOLIB_IRQ_PREAMBLE_DETECTED 0x02
#define RADIOLIB_IRQ_SYNC_WORD_VALID 0x03
#define RADIOLIB_IRQ_HEADER_VALID 0x04
#define RADIOLIB_IRQ_HEADER_ERR 0x05
#define RADIOLIB_IRQ_CRC_ERR 0x06
#define RADIOLIB_IRQ_CAD_DONE 0x07
#define RADIOLIB_IRQ_CAD_DETECTED 0x08
#define RADIOLIB_IRQ_TIMEOUT 0x09
#define RADIOLIB_IRQ_NOT_SUPPORTED 0x1F

typedef uint32_t RadioLibIrqFlags_t;

// Mask of one event.
#define RADIOLIB_IRQ_BIT(n) ((RadioLibIrqFlags_t)1u << (n))

// What a plain startReceive() asks for.
#define RADIOLIB_IRQ_RX_DEFAULT_FLAGS                                                                          \
  (RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_RX_DONE) | RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_TIMEOUT) |                           \
   RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_CRC_ERR) | RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_HEADER_ERR))
#define RADIOLIB_IRQ_RX_DEFAULT_MASK (RADIOLIB_IRQ_BIT(RADIOLIB_IRQ_RX_DONE))

class PhysicalLayer {
public:
  virtual ~PhysicalLayer() = default;

  virtual int16_t standby() = 0;
  virtual int16_t sleep() = 0;

  virtual int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) = 0;
  virtual int16_t finishTransmit() = 0;

  virtual int16_t startReceive() = 0;
  virtual int16_t readData(uint8_t* data, size_t len) = 0;
  // Length of the last received packet; `update` reads it from the chip.
  virtual size_t getPacketLength(bool update = true) = 0;

  // Blocking channel activity detection: RADIOLIB_CHANNEL_FREE,
  // RADIOLIB_LORA_DETECTED or an error.
  virtual int16_t scanChannel() = 0;

  virtual int16_t setFrequency(float freq) = 0;
  virtual int16_t setOutputPower(int8_t power) = 0;
  virtual int16_t setPreambleLength(size_t len) = 0;

  // Microseconds a frame of `len` bytes spends on air with the current settings.
  virtual uint32_t getTimeOnAir(size_t len) = 0;

  // RSSI (dBm) and SNR (dB) of the last received packet.
  virtual float getRSSI() = 0;
  virtual float getSNR() = 0;

  // The DIO interrupt that reports finished receptions and transmissions.
  virtual void setPacketReceivedAction(void (*func)(void)) = 0;
  virtual void clearPacketReceivedAction() = 0;

  // 32 random bits from the modem.
  virtual uint32_t randomBits() = 0;
  // A value in [0, max); 0 when max is not positive.
  int32_t random(int32_t max);
  // A value in [min, max); min when the range is empty.
  int32_t random(int32_t min, int32_t max);
};
