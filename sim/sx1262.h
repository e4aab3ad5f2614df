#pragma once
// The SX1262 behind the SPI bus: the command set and modem timing
// (sx1262.cpp), and the receiver's view of the air with its collisions
// (sx1262_reception.cpp). Pure logic driven with explicit times (µs of a
// monotonic clock); the station layer supplies threads, sockets and pins.
#include "wire.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zsim {

enum class ChipMode : uint8_t { Sleep, StbyRc, StbyXosc, Fs, Tx, Rx, Cad };

// IRQ bits (SetDioIrqParams / GetIrqStatus).
enum : uint16_t {
  IRQ_TX_DONE = 0x0001,
  IRQ_RX_DONE = 0x0002,
  IRQ_PREAMBLE_DETECTED = 0x0004,
  IRQ_SYNC_WORD_VALID = 0x0008,
  IRQ_HEADER_VALID = 0x0010,
  IRQ_HEADER_ERR = 0x0020,
  IRQ_CRC_ERR = 0x0040,
  IRQ_CAD_DONE = 0x0080,
  IRQ_CAD_DETECTED = 0x0100,
  IRQ_TIMEOUT = 0x0200,
};

// Command status field of the status byte (bits 3:1).
enum : uint8_t {
  CMD_OK = 0x1,
  CMD_DATA_AVAILABLE = 0x2,
  CMD_TIMEOUT = 0x3,
  CMD_PROCESSING_ERROR = 0x4,
  CMD_EXEC_FAILURE = 0x5,
  CMD_TX_DONE = 0x6,
};

// GetDeviceErrors bits.
enum : uint16_t { ERR_XOSC_START = 0x0020 };

// What the chip sees of one frame on its air.
struct AirFrame {
  uint32_t tx_id = 0;
  // The chip's own number for the frame, set on arrival: tx ids come from
  // outside and may repeat.
  uint64_t arrival = 0;
  uint32_t from = 0;
  Modulation mod;
  double rssi = 0;
  double snr = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  uint8_t len = 0;
  uint8_t data[255];
  int8_t outcome = -1; // decided outcome, -1 while open
  bool final_outcome = false;
  bool reported = false;
  bool corrupted = false;
};

// Whole microseconds of a computed duration, never negative.
inline uint64_t usFromDouble(double us) { return us <= 0 ? 0 : (uint64_t)std::llround(us); }

// An RSSI as the chip's status commands carry it: -2 x dBm.
inline uint8_t encodeRssi(double dbm) {
  long v = std::lround(-2.0 * dbm);
  return (uint8_t)std::clamp(v, 0L, 255L);
}

struct ChipConfig {
  bool tcxo_fitted = true;
  int max_dbm = 22;
};

// The power cap of a board description (QUORVEL_BOARD): its "max_dbm" field,
// read as the node's banner reads it, when the whole value is a decimal
// number (a fraction rounds down); otherwise 22, the chip's own maximum.
int boardMaxDbm(const char* board_json);

class Sx1262 {
public:
  explicit Sx1262(const ChipConfig& cfg = ChipConfig());

  // One whole SPI frame, full duplex: `in` receives exactly `len` bytes.
  void spi(const uint8_t* out, uint8_t* in, size_t len, uint64_t now);
  // Power-on reset through the NRESET line.
  void reset(uint64_t now);
  // A frame begins to arrive now (rssi/snr as heard on this station's link).
  void frameArrived(const AirFrame& f, uint64_t now) { frameArrived(f, now, now); }
  // A frame that began at `start`, learnt of only at `now` (start <= now): it is
  // placed on the air where it began, so a receiver that listened since then
  // hears its preamble from the start. Events after `start` run at the next
  // advance(), so frames learnt of together (in order of start) overlap as
  // they did on the air.
  void frameArrived(const AirFrame& f, uint64_t now, uint64_t start);
  // Runs every event due at or before `now`.
  void advance(uint64_t now);
  // Earliest event that must be run on time because it shows outside the
  // SPI status (DIO1, the air, the mode), UINT64_MAX when none. Events that
  // only set status bits are run by the next advance().
  uint64_t nextDeadline() const;

  bool busy(uint64_t now) const { return now < _busy_until; }
  uint64_t busyUntil() const { return _busy_until; }
  bool dio1() const { return (_irq & _dio1_mask) != 0; }
  ChipMode mode() const { return _mode; }
  // Noise floor override in dBm; NaN restores the thermal figure.
  void setNoiseFloor(double dbm) { _noise_override = dbm; }
  // Random registers from a seeded stream (virtual time) instead of the host.
  void seedRandom(uint64_t seed) {
    _seeded = true;
    _rng_state = seed;
  }
  double rssiInstant(uint64_t now) const;

  // Frames to put on the air and receiver outcomes to report, drained by the caller.
  struct TxRequest {
    Modulation mod;
    uint8_t len;
    uint8_t data[255];
  };
  std::vector<TxRequest> tx_out;
  std::vector<OutcomeReport> outcomes_out;

private:
  // The command set, modes and timers.
  void powerOn(uint64_t now, bool keep_config);
  uint8_t status() const;
  void command(const uint8_t* out, uint8_t* in, size_t len, uint64_t now);
  bool needOscillator();
  void setMode(ChipMode m, uint64_t now);
  void leaveRadioMode(uint64_t now);
  void raise(uint16_t bits);
  void startTx(uint32_t timeout, uint64_t now);
  void startRx(uint32_t timeout, uint64_t now);
  void startCad(uint64_t now);
  void finishTx(uint64_t now);
  void rxTimeout(uint64_t now);
  Modulation currentModulation() const;
  double bwHz() const;
  double symUs() const;
  void fallback(uint64_t now);
  void randomize();
  bool onDio1(uint16_t bits) const;
  // Earliest pending event; `all` includes those that only set status bits.
  uint64_t nextEvent(bool all) const;

  // Reception: locking, capture, collisions and outcomes.
  void tryLock(AirFrame& f, uint64_t now);
  void lock(AirFrame& f, uint64_t now);
  void checkInterference(AirFrame& f);
  double interferenceMw(const AirFrame& f) const;
  bool sameChannel(const Modulation& a, const Modulation& b) const;
  bool hearable(const AirFrame& f) const;
  void setOutcome(AirFrame& f, uint8_t outcome, bool final_outcome);
  void report(AirFrame& f);
  AirFrame* locked();
  void finishRx(uint64_t now);
  void finishCad(uint64_t now);
  // Frames whose end is at `t`: the locked one is received, the others reported and forgotten.
  void endFrames(uint64_t t);

  ChipConfig _cfg;
  ChipMode _mode = ChipMode::StbyRc;
  uint8_t _cmd_status = CMD_OK;
  uint64_t _busy_until = 0;
  bool _warm_sleep = false;

  // configuration
  uint8_t _packet_type = 0;
  uint32_t _rf_freq = 0;
  uint8_t _sf = 7, _bw = 0x04, _cr = 1, _ldro = 0;
  uint16_t _preamble = 12;
  uint8_t _implicit = 0, _payload_len = 0xFF, _crc_on = 1, _invert_iq = 0;
  uint8_t _tx_base = 0, _rx_base = 0;
  uint8_t _buffer[256];
  uint8_t _regs[0x1000];
  uint16_t _irq = 0, _irq_mask = 0, _dio1_mask = 0, _dio2_mask = 0, _dio3_mask = 0;
  bool _tcxo_on = false;
  uint16_t _dev_errors = 0;
  int8_t _power = 14;
  uint8_t _pa_device_sel = 0;
  uint8_t _fallback = 0x20;
  bool _stop_on_preamble = false;
  uint8_t _cad_symbols = 1, _cad_exit = 0;
  uint32_t _cad_timeout = 0;
  double _noise_override;
  bool _seeded = false;
  uint64_t _rng_state = 0;

  // run state
  uint64_t _tx_end = UINT64_MAX, _tx_timeout = UINT64_MAX;
  uint64_t _rx_timeout = UINT64_MAX;
  bool _rx_continuous = false;
  uint64_t _cad_start = 0, _cad_end = UINT64_MAX;
  uint64_t _arrivals = 0, _lock_arrival = 0;
  bool _locked = false, _lock_preamble_done = false, _lock_header_done = false;
  uint64_t _lock_preamble_at = 0, _lock_header_at = 0;
  uint64_t _mode_since = 0; // when the chip entered its current mode
  // Our last TxDone, and how late the caller ran it (its thread woke after the
  // frame's end), while the chip has only been in standby since.
  bool _after_tx = false;
  uint64_t _tx_done_at = 0, _tx_done_late = 0;

  // results
  uint8_t _rx_len = 0, _rx_ptr = 0;
  uint8_t _pkt_rssi = 0, _pkt_signal_rssi = 0;
  int8_t _pkt_snr = 0;
  uint16_t _n_rx = 0, _n_crc = 0, _n_hdr = 0;

  std::vector<AirFrame> _air;
};

} // namespace zsim
