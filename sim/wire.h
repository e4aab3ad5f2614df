#pragma once
// The ether's datagram format, version 1 (docs/ETHER.md). Little-endian, packed
// by hand so peers in any language can speak it.
#include <cstddef>
#include <cstdint>

namespace zsim {

constexpr uint8_t WIRE_MAGIC0 = 'Z';
constexpr uint8_t WIRE_MAGIC1 = 'E';
constexpr uint8_t WIRE_VERSION = 1;
constexpr size_t WIRE_HEADER = 8;
constexpr size_t WIRE_MAX = 512; // anything longer is dropped
constexpr size_t WIRE_MOD = 20;

enum WireType : uint8_t {
  WIRE_HELLO = 1,   // station -> hub: register / keep alive
  WIRE_WELCOME = 2, // hub -> station: registration accepted
  WIRE_TX = 3,      // station -> hub: a frame goes on the air
  WIRE_RX = 4,      // hub -> station: a frame arrives at this station
  WIRE_OUTCOME = 5, // station -> hub: what the station's chip made of a frame
};

enum Outcome : uint8_t {
  OUTCOME_RECEIVED = 0,
  OUTCOME_COLLISION = 1,
  OUTCOME_BELOW_SENSITIVITY = 2,
  OUTCOME_OTHER_CHANNEL = 3,
  OUTCOME_NOT_LISTENING = 4,
  OUTCOME_TRANSMITTING = 5,
  OUTCOME_NO_LINK = 6,   // hub only
  OUTCOME_LOSS = 7,      // hub only
  OUTCOME_COUNT = 8,
};
const char* outcomeName(uint8_t outcome);

enum ModFlags : uint8_t { MOD_LDRO = 1, MOD_IMPLICIT = 2, MOD_CRC = 4, MOD_INVERT_IQ = 8 };

struct Modulation {
  uint32_t freq_hz = 0;
  uint32_t bw_hz = 0; // rounded to whole Hz
  uint8_t sf = 0;
  uint8_t cr = 0; // coding-rate denominator 5..8
  uint8_t flags = 0;
  int8_t power_dbm = 0;
  uint16_t preamble = 0;
  uint16_t sync = 0; // registers 0x0740 (high byte) and 0x0741
  uint32_t airtime_us = 0;
};

struct WireHeader {
  uint8_t type = 0;
  uint32_t station = 0;
};

// Hub -> station registration answer. INT16_MIN as the noise floor means
// "thermal noise of the receiver's bandwidth".
struct Welcome {
  int16_t noise_floor_dd = INT16_MIN; // tenths of dBm
  uint16_t keepalive_ms = 1000;
};

struct TxFrame {
  uint32_t seq = 0;
  Modulation mod;
  uint8_t len = 0;
  const uint8_t* data = nullptr;
};

struct RxFrame {
  uint32_t tx_id = 0;
  uint32_t from = 0;
  int16_t rssi_dd = 0; // tenths of dBm
  int16_t snr_dd = 0;  // tenths of dB
  Modulation mod;
  uint8_t len = 0;
  const uint8_t* data = nullptr;
};

struct OutcomeReport {
  uint32_t tx_id = 0;
  uint8_t outcome = 0;
  int16_t rssi_dd = 0;
  int16_t snr_dd = 0;
};

// Encoders return the datagram length written into `buf` (at least WIRE_MAX bytes).
size_t encodeHello(uint8_t* buf, uint32_t station);
size_t encodeWelcome(uint8_t* buf, uint32_t station, const Welcome& w);
size_t encodeTx(uint8_t* buf, uint32_t station, const TxFrame& f);
size_t encodeRx(uint8_t* buf, uint32_t station, const RxFrame& f);
size_t encodeOutcome(uint8_t* buf, uint32_t station, const OutcomeReport& r);

// Decoders check magic, version, type and exact length; false means malformed.
bool decodeHeader(const uint8_t* buf, size_t len, WireHeader& h);
bool decodeWelcome(const uint8_t* buf, size_t len, Welcome& w);
bool decodeTx(const uint8_t* buf, size_t len, TxFrame& f);
bool decodeRx(const uint8_t* buf, size_t len, RxFrame& f);
bool decodeOutcome(const uint8_t* buf, size_t len, OutcomeReport& r);

} // namespace zsim
