#pragma once
// The ether's datagram format, version 1 and the virtual-time version 2 (docs/ETHER.md). Little-endian, packed
// by hand so peers in any language can speak it.
#include <cstddef>
#include <cstdint>

namespace zsim {

// Little-endian fields, as every datagram and the local transport's attach carry them.
inline uint32_t getLE32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline uint64_t getLE64(const uint8_t* p) { return getLE32(p) | (uint64_t)getLE32(p + 4) << 32; }
inline void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline void putLE64(uint8_t* p, uint64_t v) {
  putLE32(p, (uint32_t)v);
  putLE32(p + 4, (uint32_t)(v >> 32));
}

constexpr uint8_t WIRE_MAGIC0 = 'Z';
constexpr uint8_t WIRE_MAGIC1 = 'E';
constexpr uint8_t WIRE_VERSION = 1;
constexpr uint8_t WIRE_VERSION_VT = 2; // virtual time
constexpr size_t WIRE_HEADER = 8;
constexpr size_t WIRE_MAX = 512; // anything longer is dropped
constexpr size_t WIRE_MOD = 20;

enum WireType : uint8_t {
  WIRE_HELLO = 1,   // station -> hub: register / keep alive
  WIRE_WELCOME = 2, // hub -> station: registration accepted
  WIRE_TX = 3,      // station -> hub: a frame goes on the air
  WIRE_RX = 4,      // hub -> station: a frame arrives at this station
  WIRE_OUTCOME = 5, // station -> hub: what the station's chip made of a frame
  // version 2 only
  WIRE_IDLE = 8,    // station -> hub: idle until an instant
  WIRE_GRANT = 9,   // hub -> station: go on at an instant
  WIRE_SYNC = 10,   // hub -> station: an idle report out of step, what the hub has
  WIRE_REFUSED = 11, // hub -> station: text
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
  uint8_t version = WIRE_VERSION;
  uint8_t type = 0;
  uint32_t station = 0;
};

// What a station can do beyond the plain protocol, announced in its HELLO.
enum Feature : uint32_t {
  FEATURE_EXTENDED = 1, // reads the optional trailing fields of version 2 (a GRANT's horizon)
  FEATURE_LOCAL = 2,    // can take the local transport (docs/ETHER.md)
  // Hears nothing (a traffic source): the hub sends it no frames, and the
  // clock never waits for it to take one in.
  FEATURE_TRANSMIT_ONLY = 4,
};

// The optional body of a HELLO; none: a peer with no features.
struct Hello {
  bool body = false;
  uint32_t features = 0;
  uint64_t wall_ns = 0; // the sender's wall clock at send; informational
};

constexpr size_t LOCAL_PATH_MAX = 107; // a Unix socket path, without its NUL

// Hub -> station registration answer. INT16_MIN as the noise floor means
// "thermal noise of the receiver's bandwidth".
struct Welcome {
  int16_t noise_floor_dd = INT16_MIN; // tenths of dBm
  uint16_t keepalive_ms = 1000;
  // version 2
  uint64_t now = 0;       // the hub's virtual instant
  uint64_t chip_seed = 0; // seed of the station's chip random registers
  uint64_t epoch = 0;     // node clock at virtual instant 0, seconds since 1970
  // Optional, both versions: the features granted, sent only to a HELLO that
  // had a body. With FEATURE_LOCAL, where and with what to attach.
  bool has_features = false;
  uint32_t features = 0;
  uint64_t local_token = 0;
  char local_path[LOCAL_PATH_MAX + 1] = {};
};

struct TxFrame {
  uint32_t seq = 0;     // version 2: the up-sequence
  uint64_t instant = 0; // version 2
  Modulation mod;
  uint8_t len = 0;
  const uint8_t* data = nullptr;
  // Version 2, optional (after the payload): the instant the station went on
  // at, when it ran ahead of the hub's clock (0: at the clock's).
  uint64_t ahead = 0;
};

struct RxFrame {
  uint32_t seq = 0;     // version 2: the down-sequence
  uint64_t instant = 0; // version 2
  uint32_t tx_id = 0;
  uint32_t from = 0;
  int16_t rssi_dd = 0; // tenths of dBm
  int16_t snr_dd = 0;  // tenths of dB
  Modulation mod;
  uint8_t len = 0;
  const uint8_t* data = nullptr;
};

struct OutcomeReport {
  uint32_t seq = 0; // version 2: the up-sequence
  uint32_t tx_id = 0;
  uint8_t outcome = 0;
  int16_t rssi_dd = 0;
  int16_t snr_dd = 0;
  // Version 2, optional: the instant the station went on at, when it ran
  // ahead of the hub's clock within a grant's horizon (0: at the clock's).
  uint64_t instant = 0;
};

// Why a station reports the instant it does: what the grant of that instant
// wakes. Optional on the wire (a trailing byte of IDLE); older peers send none.
enum WakeCause : uint8_t {
  WAKE_UNKNOWN = 0, // the report carried no cause
  WAKE_TIMER,       // the node's own next due time
  WAKE_DELAY,       // a delay() no wake ends
  WAKE_CONSOLE,     // woken by its console: work at once
  WAKE_TX_DONE,     // the chip ends a transmission
  WAKE_TX_TIMEOUT,
  WAKE_PREAMBLE,    // a reception's preamble shown on DIO1
  WAKE_HEADER,
  WAKE_RX_DONE,     // a frame on the air ends at the chip
  WAKE_RX_TIMEOUT,
  WAKE_CAD,         // a channel activity check (listen before talk) ends
  WAKE_BUSY,        // the chip's BUSY pin falls
  WAKE_CAUSES
};
const char* wakeCauseName(uint8_t cause);

struct IdleReport {
  uint32_t number = 0, up_sent = 0, down_done = 0;
  uint64_t local = 0;
  uint64_t until = UINT64_MAX;
  uint8_t cause = WAKE_UNKNOWN;
};

struct Grant {
  uint32_t seq = 0;
  uint64_t instant = 0;
  // The station may run its own events before this instant without asking
  // again (nothing can reach it sooner). Optional on the wire; none (0): ask
  // for each one.
  uint64_t horizon = 0;
};

struct SyncReport {
  uint32_t down_sent = 0, up_received = 0;
  uint64_t instant = 0;
};

// Encoders return the datagram length written into `buf` (at least WIRE_MAX bytes).
// `version` picks the layout (WIRE_VERSION or WIRE_VERSION_VT).
size_t encodeHello(uint8_t* buf, uint32_t station, uint8_t version = WIRE_VERSION, const Hello& body = {});
size_t encodeWelcome(uint8_t* buf, uint32_t station, const Welcome& w, uint8_t version = WIRE_VERSION);
size_t encodeTx(uint8_t* buf, uint32_t station, const TxFrame& f, uint8_t version = WIRE_VERSION);
size_t encodeRx(uint8_t* buf, uint32_t station, const RxFrame& f, uint8_t version = WIRE_VERSION);
size_t encodeOutcome(uint8_t* buf, uint32_t station, const OutcomeReport& r, uint8_t version = WIRE_VERSION);
size_t encodeIdle(uint8_t* buf, uint32_t station, const IdleReport& r);
size_t encodeGrant(uint8_t* buf, uint32_t station, const Grant& g);
size_t encodeSync(uint8_t* buf, uint32_t station, const SyncReport& s);
size_t encodeRefused(uint8_t* buf, uint32_t station, const char* text);

// Decoders check magic, version, type and exact length; false means malformed.
// decodeHeader takes version 1 only; decodeHeaderAny version 1 or 2. The body
// decoders read the layout of the datagram's own version.
bool decodeHeader(const uint8_t* buf, size_t len, WireHeader& h);
bool decodeHeaderAny(const uint8_t* buf, size_t len, WireHeader& h);
bool decodeHello(const uint8_t* buf, size_t len, Hello& h);
bool decodeIdle(const uint8_t* buf, size_t len, IdleReport& r);
bool decodeGrant(const uint8_t* buf, size_t len, Grant& g);
bool decodeSync(const uint8_t* buf, size_t len, SyncReport& s);
bool decodeWelcome(const uint8_t* buf, size_t len, Welcome& w);
bool decodeTx(const uint8_t* buf, size_t len, TxFrame& f);
bool decodeRx(const uint8_t* buf, size_t len, RxFrame& f);
bool decodeOutcome(const uint8_t* buf, size_t len, OutcomeReport& r);

} // namespace zsim
