// The SX1262's command set over SPI, its modes, BUSY and timers. What the
// receiver makes of the air is in sx1262_reception.cpp.
#include "sx1262.h"

#include "board_field.h"
#include "lora.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace zsim {

namespace {

// As the largest uint64_t it loses every std::min in nextEvent, so a timer set to it is simply off
// and needs no separate flag.
constexpr uint64_t NEVER = UINT64_MAX;
constexpr uint64_t BUSY_COMMAND_US = 10;
constexpr uint64_t BUSY_RESET_US = 3000;
constexpr uint64_t BUSY_WAKE_COLD_US = 3500;
constexpr uint64_t BUSY_WAKE_WARM_US = 340;
constexpr uint64_t BUSY_CALIBRATE_ALL_US = 3500;
constexpr uint64_t BUSY_CALIBRATE_SOME_US = 1000;
constexpr uint64_t BUSY_CALIBRATE_IMAGE_US = 1000;
// One step of the 24-bit SetTx and SetRx timeouts: a parameter of 64 means 64 * 15.625 = 1000 us.
constexpr double TIMER_STEP_US = 15.625;

constexpr uint16_t REG_SYNC_MSB = 0x0740;
constexpr uint16_t REG_SYNC_LSB = 0x0741;
constexpr uint16_t REG_IQ_POLARITY = 0x0736;
constexpr uint16_t REG_RX_GAIN = 0x08AC;
constexpr uint16_t REG_OCP = 0x08E7;
constexpr uint16_t REG_RANDOM = 0x0819;
constexpr uint16_t REG_CRC_INIT = 0x06BC;
constexpr uint16_t REG_CRC_POLY = 0x06BE;
constexpr uint16_t REG_WHITENING = 0x06B8;
constexpr uint16_t REG_TX_CLAMP = 0x08D8;

} // namespace

int boardMaxDbm(const char* board_json) {
  // The default cap stands in for a field that is missing, malformed or not finite.
  const int no_cap = ChipConfig().max_dbm;
  std::string v = boardField(board_json, "max_dbm");
  // strtod alone would also skip leading white space and take hex or a prefix.
  if (v.empty() || v.find_first_not_of("0123456789+-.eE") != std::string::npos) return no_cap;
  char* end = nullptr;
  // The character check still lets "1-2" and "1e999" through: the first leaves `end` on the '-',
  // the second becomes infinity, and both fall back to no_cap.
  double dbm = strtod(v.c_str(), &end);
  if (*end || !std::isfinite(dbm)) return no_cap;
  // Rounding down keeps a fractional limit from being exceeded: 21.7 gives 21 and -3.5 gives -4.
  // The clamp comes before the cast so that the result also fits the int8_t in Modulation.
  return (int)std::floor(std::clamp(dbm, -128.0, 127.0));
}

Sx1262::Sx1262(const ChipConfig& cfg) : _cfg(cfg), _noise_override(NAN) {
  powerOn(0, false);
  _busy_until = 0; // powered long before anyone looks
}

// Draws four new bytes for the random-number register. A seeded chip gives the same sequence on
// each run; otherwise the system supplies them, with std::rand as the fallback when getrandom
// delivers fewer than four.
void Sx1262::randomize() {
  uint8_t r[4];
  if (_seeded) {
    // SplitMix64 step
    uint64_t x = (_rng_state += 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    memcpy(r, &x, sizeof r);
  } else if (getrandom(r, sizeof r, 0) != (ssize_t)sizeof r) {
    for (uint8_t& b : r) b = (uint8_t)std::rand();
  }
  memcpy(&_regs[REG_RANDOM], r, sizeof r);
}

// With `keep_config` (a wake from warm sleep) only the mode, the pending interrupts, the command
// status and the receive pointers start afresh; the radio settings, registers, buffer, masks and
// counters survive. Reset and cold wake lose them all.
void Sx1262::powerOn(uint64_t now, bool keep_config) {
  leaveRadioMode(now);
  _mode = ChipMode::StbyRc;
  _mode_since = now;
  _after_tx = false;
  _cmd_status = CMD_OK;
  _irq = 0;
  _rx_len = _rx_ptr = 0;
  if (keep_config) return;
  _packet_type = 0;
  _rf_freq = 0;
  _sf = 7; _bw = 0x04; _cr = 1; _ldro = 0;
  _preamble = 12;
  _implicit = 0; _payload_len = 0xFF; _crc_on = 1; _invert_iq = 0;
  _tx_base = _rx_base = 0;
  memset(_buffer, 0, sizeof _buffer);
  memset(_regs, 0, sizeof _regs);
  _regs[REG_SYNC_MSB] = 0x14;
  _regs[REG_SYNC_LSB] = 0x24;
  _regs[REG_IQ_POLARITY] = 0x0D;
  _regs[REG_RX_GAIN] = 0x94;
  _regs[REG_OCP] = 0x18;
  _regs[REG_CRC_INIT] = 0x1D; _regs[REG_CRC_INIT + 1] = 0x0F;
  _regs[REG_CRC_POLY] = 0x10; _regs[REG_CRC_POLY + 1] = 0x21;
  _regs[REG_WHITENING] = 0x01;
  _regs[REG_TX_CLAMP] = 0xC8;
  // Has to follow the memset of _regs, which would wipe the drawn bytes.
  randomize();
  _irq_mask = _dio1_mask = _dio2_mask = _dio3_mask = 0;
  _tcxo_on = false;
  // A TCXO is unpowered until DIO3 drives it, so the power-on calibration flags it.
  _dev_errors = _cfg.tcxo_fitted ? ERR_XOSC_START : 0;
  _power = 14;
  _pa_device_sel = 0;
  _fallback = 0x20;
  _stop_on_preamble = false;
  _cad_symbols = 1; _cad_exit = 0; _cad_timeout = 0;
  _n_rx = _n_crc = _n_hdr = 0;
}

// Events due before the reset run first, so a frame that ended by then is still accounted for.
// BUSY is assigned, not maximised: a reset cuts short whatever the chip was busy with.
void Sx1262::reset(uint64_t now) {
  advance(now);
  powerOn(now, false);
  _busy_until = now + BUSY_RESET_US;
}

uint8_t Sx1262::status() const {
  uint8_t mode = 0;
  switch (_mode) {
  case ChipMode::Sleep: mode = 0; break;
  case ChipMode::StbyRc: mode = 2; break;
  case ChipMode::StbyXosc: mode = 3; break;
  case ChipMode::Fs: mode = 4; break;
  case ChipMode::Rx:
  case ChipMode::Cad: mode = 5; break;
  case ChipMode::Tx: mode = 6; break;
  }
  // The mode sits in bits 4 to 6 and the command status from bit 1 up: StbyRc contributes 0x20,
  // receive and CAD both 0x50.
  return (uint8_t)((mode << 4) | (_cmd_status << 1));
}

double Sx1262::bwHz() const { return bandwidthHz(_bw); }
double Sx1262::symUs() const { return symbolMicros(_sf, bwHz()); }

Modulation Sx1262::currentModulation() const {
  Modulation m;
  // One frequency step is 32 MHz / 2^25, about 0.95 Hz: _rf_freq 0x36400000 is 868 * 2^20 and
  // gives 868000000 Hz.
  m.freq_hz = (uint32_t)std::llround((double)_rf_freq * 32e6 / 33554432.0);
  m.bw_hz = (uint32_t)std::llround(bwHz());
  m.sf = _sf;
  // The chip codes the coding rate as 1 to 4; Modulation carries the denominator, so 1 (4/5)
  // becomes 5.
  m.cr = (uint8_t)(_cr + 4);
  m.flags = (uint8_t)((_ldro ? MOD_LDRO : 0) | (_implicit ? MOD_IMPLICIT : 0) | (_crc_on ? MOD_CRC : 0) |
                      (_invert_iq ? MOD_INVERT_IQ : 0));
  // The board's limit applies only here; _power keeps what the command asked for.
  m.power_dbm = (int8_t)std::min<int>(_power, _cfg.max_dbm);
  m.preamble = _preamble;
  m.sync = (uint16_t)((_regs[REG_SYNC_MSB] << 8) | _regs[REG_SYNC_LSB]);
  return m;
}

// Runs one SPI frame as a whole at the instant `now`. Overdue events go first, so the status,
// interrupts and buffer the caller reads are those of this moment.
void Sx1262::spi(const uint8_t* out, uint8_t* in, size_t len, uint64_t now) {
  advance(now);
  // Status goes out on every byte that carries no data (opcode byte included).
  memset(in, _mode == ChipMode::Sleep ? 0 : status(), len);
  if (len == 0) return;
  if (_mode == ChipMode::Sleep) {
    // The frame itself is the wake-up (NSS is not wired to the chip) and is
    // then executed.
    bool warm = _warm_sleep;
    // Leaves Sleep before the command runs, so the command finds the chip in StbyRc. The reply was
    // filled while asleep and stays 0 wherever the command puts no data.
    powerOn(now, warm);
    _busy_until = std::max(_busy_until, now + (warm ? BUSY_WAKE_WARM_US : BUSY_WAKE_COLD_US));
  }
  // Cleared only after the status was copied into the reply: this frame still reports the previous
  // command's result, and its own result shows in the next one.
  _cmd_status = CMD_OK;
  command(out, in, len, now);
  // The maximum keeps a longer BUSY that a wake-up or a calibration has already set.
  _busy_until = std::max(_busy_until, now + BUSY_COMMAND_US);
}

// Driving a TCXO the board does not have fails: the error is latched until ClearDeviceErrors or a
// full power-on, and mode commands return without changing mode.
bool Sx1262::needOscillator() {
  if (_tcxo_on && !_cfg.tcxo_fitted) {
    _dev_errors |= ERR_XOSC_START;
    _cmd_status = CMD_EXEC_FAILURE;
    return false;
  }
  return true;
}

// Needs at least the opcode byte, which spi() ensures. `in` already holds the status in every
// byte, so a case writes only the bytes that carry data.
void Sx1262::command(const uint8_t* o, uint8_t* in, size_t len, uint64_t now) {
  const uint8_t op = o[0];
  const size_t n = len - 1; // parameter bytes
  // Checked before any parameter is read: a frame that is too short sets the error status and
  // changes nothing. Where the result is ignored, the command has no modelled effect beyond that
  // status.
  auto need = [&](size_t k) {
    if (n >= k) return true;
    _cmd_status = CMD_PROCESSING_ERROR;
    return false;
  };
  // A read shorter than the full answer gets just its first bytes.
  auto put = [&](size_t i, uint8_t v) {
    if (i < len) in[i] = v;
  };
  // Most significant byte first and without a bounds check, so need() must have covered i + 2.
  auto u24 = [&](size_t i) { return ((uint32_t)o[i] << 16) | ((uint32_t)o[i + 1] << 8) | o[i + 2]; };

  switch (op) {
  case 0x80: // SetStandby
    if (!need(1)) return;
    if (o[1] == 1 && !needOscillator()) return;
    setMode(o[1] == 1 ? ChipMode::StbyXosc : ChipMode::StbyRc, now);
    return;
  case 0x84: // SetSleep
    if (!need(1)) return;
    setMode(ChipMode::Sleep, now);
    _warm_sleep = (o[1] & 0x04) != 0;
    return;
  case 0xC1: // SetFs
    if (!needOscillator()) return;
    setMode(ChipMode::Fs, now);
    return;
  case 0x83: // SetTx
    if (!need(3) || !needOscillator()) return;
    startTx(u24(1), now);
    return;
  case 0x82: // SetRx
    if (!need(3) || !needOscillator()) return;
    startRx(u24(1), now);
    return;
  case 0x9F: // SetRxDutyCycle: modelled as continuous receive
    if (!need(6) || !needOscillator()) return;
    startRx(0xFFFFFF, now);
    return;
  case 0xC5: // SetCad
    if (!needOscillator()) return;
    startCad(now);
    return;
  case 0xD1: // SetTxContinuousWave
  case 0xD2: // SetTxInfinitePreamble: the carrier is not modelled on the air
    if (!needOscillator()) return;
    // setMode switches off all timers, so no TxDone ever comes: the chip stays in Tx until another
    // command or a reset moves it.
    setMode(ChipMode::Tx, now);
    return;
  case 0x94: // StopTimerOnPreamble
    if (!need(1)) return;
    _stop_on_preamble = o[1] != 0;
    return;
  case 0x96: // SetRegulatorMode
    need(1);
    return;
  case 0x89: // Calibrate
    if (!need(1)) return;
    // Bit 6 selects the long time: a mask of 0x7F keeps BUSY for 3500 us, 0x3F for 1000 us.
    _busy_until = std::max(_busy_until, now + ((o[1] & 0x40) ? BUSY_CALIBRATE_ALL_US : BUSY_CALIBRATE_SOME_US));
    needOscillator();
    return;
  case 0x98: // CalibrateImage
    if (!need(2)) return;
    _busy_until = std::max(_busy_until, now + BUSY_CALIBRATE_IMAGE_US);
    needOscillator();
    return;
  case 0x95: // SetPaConfig
    if (!need(4)) return;
    _pa_device_sel = o[3];
    // Each SetPaConfig overwrites this register, so a caller's own value must be written after it.
    _regs[REG_OCP] = _pa_device_sel == 0 ? 0x38 : 0x18;
    return;
  case 0x93: // SetRxTxFallbackMode
    if (!need(1)) return;
    if (o[1] != 0x20 && o[1] != 0x30 && o[1] != 0x40) {
      _cmd_status = CMD_PROCESSING_ERROR;
      return;
    }
    _fallback = o[1];
    return;
  case 0x0D: { // WriteRegister
    if (!need(2)) return;
    uint32_t addr = ((uint32_t)o[1] << 8) | o[2];
    for (size_t i = 3; i < len; i++, addr++)
      if (addr < sizeof _regs) _regs[addr] = o[i];
    return;
  }
  case 0x1D: { // ReadRegister: data from byte 4
    if (!need(3)) return;
    uint32_t addr = ((uint32_t)o[1] << 8) | o[2];
    // Fresh bytes for each read that touches the four random registers while receiving; in other
    // modes the last draw stays. The test is for overlap: three bytes from 0x0817 reach 0x0819,
    // two do not.
    if (_mode == ChipMode::Rx && addr <= REG_RANDOM + 3 && addr + (len - 4) > REG_RANDOM) randomize();
    for (size_t i = 4; i < len; i++, addr++) in[i] = addr < sizeof _regs ? _regs[addr] : 0;
    return;
  }
  case 0x0E: { // WriteBuffer
    if (!need(1)) return;
    uint8_t off = o[1];
    // The 8-bit offset wraps: ten bytes from offset 250 fill 250 to 255 and then 0 to 3.
    for (size_t i = 2; i < len; i++) _buffer[off++] = o[i];
    return;
  }
  case 0x1E: { // ReadBuffer: data from byte 3
    if (!need(2)) return;
    uint8_t off = o[1];
    for (size_t i = 3; i < len; i++) in[i] = _buffer[off++];
    return;
  }
  case 0x08: // SetDioIrqParams
    if (!need(8)) return;
    _irq_mask = (uint16_t)((o[1] << 8) | o[2]);
    _dio1_mask = (uint16_t)((o[3] << 8) | o[4]);
    _dio2_mask = (uint16_t)((o[5] << 8) | o[6]);
    _dio3_mask = (uint16_t)((o[7] << 8) | o[8]);
    return;
  case 0x12: // GetIrqStatus
    put(2, (uint8_t)(_irq >> 8));
    put(3, (uint8_t)_irq);
    return;
  case 0x02: // ClearIrqStatus
    if (!need(2)) return;
    _irq &= (uint16_t)~((o[1] << 8) | o[2]);
    return;
  case 0x9D: // SetDIO2AsRfSwitchCtrl
    need(1);
    return;
  case 0x97: // SetDIO3AsTCXOCtrl
    if (!need(4)) return;
    _tcxo_on = true;
    return;
  case 0x86: // SetRfFrequency
    if (!need(4)) return;
    _rf_freq = ((uint32_t)o[1] << 24) | ((uint32_t)o[2] << 16) | ((uint32_t)o[3] << 8) | o[4];
    return;
  case 0x8A: // SetPacketType
    if (!need(1)) return;
    if (o[1] > 1) {
      _cmd_status = CMD_PROCESSING_ERROR;
      return;
    }
    _packet_type = o[1];
    return;
  case 0x11: // GetPacketType
    put(2, _packet_type);
    return;
  case 0x8E: { // SetTxParams
    if (!need(2)) return;
    int p = (int8_t)o[1];
    // The range depends on the PA chosen at this moment, so SetPaConfig belongs before
    // SetTxParams; a later change of PA does not clamp the power again.
    _power = (int8_t)(_pa_device_sel == 0 ? std::clamp(p, -9, 22) : std::clamp(p, -17, 14));
    return;
  }
  case 0x8B: // SetModulationParams
    if (_packet_type != 1) return; // GFSK parameters are accepted and not modelled
    if (!need(4)) return;
    // All values are checked before any is stored, so a refused command leaves the previous
    // modulation whole.
    if (o[1] < 5 || o[1] > 12 || bandwidthHz(o[2]) == 0 || o[3] < 1 || o[3] > 4) {
      _cmd_status = CMD_PROCESSING_ERROR;
      return;
    }
    _sf = o[1]; _bw = o[2]; _cr = o[3]; _ldro = o[4] ? 1 : 0;
    return;
  case 0x8C: // SetPacketParams
    if (_packet_type != 1) return;
    if (!need(6)) return;
    _preamble = (uint16_t)((o[1] << 8) | o[2]);
    _implicit = o[3] ? 1 : 0;
    _payload_len = o[4];
    _crc_on = o[5] ? 1 : 0;
    _invert_iq = o[6] ? 1 : 0;
    return;
  case 0x88: // SetCadParams
    if (!need(7)) return;
    _cad_symbols = o[1];
    _cad_exit = o[4];
    _cad_timeout = u24(5);
    return;
  case 0x8F: // SetBufferBaseAddress
    if (!need(2)) return;
    _tx_base = o[1];
    _rx_base = o[2];
    return;
  case 0xA0: // SetLoRaSymbNumTimeout
    need(1);
    return;
  case 0xC0: // GetStatus
    return;
  case 0x15: // GetRssiInst
    put(2, encodeRssi(rssiInstant(now)));
    return;
  case 0x13: // GetRxBufferStatus
    put(2, _rx_len);
    put(3, _rx_ptr);
    return;
  case 0x14: // GetPacketStatus (LoRa layout)
    put(2, _pkt_rssi);
    put(3, (uint8_t)_pkt_snr);
    put(4, _pkt_signal_rssi);
    return;
  case 0x17: // GetDeviceErrors
    put(2, (uint8_t)(_dev_errors >> 8));
    put(3, (uint8_t)_dev_errors);
    return;
  case 0x07: // ClearDeviceErrors
    _dev_errors = 0;
    return;
  case 0x10: // GetStats
    put(2, (uint8_t)(_n_rx >> 8)); put(3, (uint8_t)_n_rx);
    put(4, (uint8_t)(_n_crc >> 8)); put(5, (uint8_t)_n_crc);
    put(6, (uint8_t)(_n_hdr >> 8)); put(7, (uint8_t)_n_hdr);
    return;
  case 0x00: // ResetStats
    _n_rx = _n_crc = _n_hdr = 0;
    return;
  default:
    _cmd_status = CMD_PROCESSING_ERROR;
    return;
  }
}

// The mask applies when the event happens: a bit that was masked then is lost, and enabling it
// later does not bring it back.
void Sx1262::raise(uint16_t bits) { _irq |= bits & _irq_mask; }

// Gives up the frame being received and switches off every timer. Whoever enters a mode must
// therefore set its timers after setMode, not before.
void Sx1262::leaveRadioMode(uint64_t) {
  if (AirFrame* l = locked()) setOutcome(*l, OUTCOME_NOT_LISTENING, true);
  _locked = false;
  _tx_end = _tx_timeout = _rx_timeout = _cad_end = NEVER;
}

void Sx1262::setMode(ChipMode m, uint64_t now) {
  leaveRadioMode(now);
  // Entering the mode the chip is already in keeps the older start time.
  if (m != _mode) _mode_since = now;
  _mode = m;
  // The mark of a just finished transmission survives standby and Fs, where the chip waits after
  // TxDone; any other mode ends it.
  if (m != ChipMode::StbyRc && m != ChipMode::StbyXosc && m != ChipMode::Fs) _after_tx = false;
}

void Sx1262::fallback(uint64_t now) {
  setMode(_fallback == 0x40 ? ChipMode::Fs : _fallback == 0x30 ? ChipMode::StbyXosc : ChipMode::StbyRc, now);
}

void Sx1262::startTx(uint32_t timeout, uint64_t now) {
  // Must come before setMode, which would otherwise record this frame as lost for not listening.
  if (AirFrame* l = locked()) setOutcome(*l, OUTCOME_TRANSMITTING, true);
  setMode(ChipMode::Tx, now);
  for (AirFrame& f : _air)
    if (!f.final_outcome) setOutcome(f, OUTCOME_TRANSMITTING, false);
  if (_packet_type != 1) {
    _tx_end = now + 1000; // FSK frames are not put on the air
    return;
  }
  TxRequest req;
  req.mod = currentModulation();
  req.mod.airtime_us = timeOnAirMicros(_sf, bwHz(), _cr, _ldro, _implicit, _crc_on, _preamble, _payload_len);
  req.len = _payload_len;
  uint8_t off = _tx_base;
  // A copy taken now: later writes to the chip's buffer do not change the frame being sent. The
  // offset wraps at 256 as in WriteBuffer.
  for (unsigned i = 0; i < req.len; i++) req.data[i] = _buffer[off++];
  tx_out.push_back(req);
  _tx_end = now + req.mod.airtime_us;
  if (timeout) _tx_timeout = now + usFromDouble(timeout * TIMER_STEP_US);
}

void Sx1262::startRx(uint32_t timeout, uint64_t now) {
  // Back to receive after our own frame: a TxDone the caller ran late reached
  // the node late, a delay of the host and not of the node, so the node
  // listens from where it would have been back (never before the TxDone).
  uint64_t since = now;
  // Example: TxDone due at 5000 but run at 5300 is 300 late; a SetRx at 5400 then listens from
  // 5100. The inner min keeps the unsigned subtraction from wrapping.
  if (_after_tx && _mode != ChipMode::Rx) since = std::max(_tx_done_at, now - std::min(now, _tx_done_late));
  bool was_rx = _mode == ChipMode::Rx;
  setMode(ChipMode::Rx, now);
  if (!was_rx) _mode_since = since;
  _rx_continuous = timeout == 0xFFFFFF;
  // 0 and 0xFFFFFF set no timer: both wait without limit.
  if (timeout != 0 && timeout != 0xFFFFFF) _rx_timeout = now + usFromDouble(timeout * TIMER_STEP_US);
  // Frames already on the air are tried too, each from its start or from the moment of listening,
  // whichever is later.
  for (AirFrame& f : _air) tryLock(f, std::max(f.start, since));
}

void Sx1262::startCad(uint64_t now) {
  setMode(ChipMode::Cad, now);
  // The parameter is an exponent: 0 to 4 mean 1 to 16 symbols, and larger values count as 4.
  unsigned symbols = 1u << std::min<uint8_t>(_cad_symbols, 4);
  _cad_start = now;
  // Half a symbol is added for the processing: two symbols of 1024 us end after 2560 us.
  _cad_end = now + usFromDouble((symbols + 0.5) * symUs());
}

void Sx1262::finishTx(uint64_t now) {
  fallback(now);
  raise(IRQ_TX_DONE);
  _cmd_status = CMD_TX_DONE;
  _after_tx = true;
  // `now` is the planned end of the frame, not the time the caller got round to it; advance() then
  // fills in the delay for startRx.
  _tx_done_at = now;
  _tx_done_late = 0;
}

void Sx1262::rxTimeout(uint64_t now) {
  raise(IRQ_TIMEOUT);
  fallback(now);
}

bool Sx1262::onDio1(uint16_t bits) const { return (bits & _irq_mask & _dio1_mask) != 0; }

// The earliest pending event, or NEVER. With `all` it includes preamble and header steps that no
// pin shows, as advance() needs; without, it is the time by which the caller must act.
uint64_t Sx1262::nextEvent(bool all) const {
  uint64_t t = std::min({_tx_end, _tx_timeout, _rx_timeout, _cad_end});
  if (_locked) {
    // Preamble and header set status bits and stop the RX timeout. Unless DIO1
    // shows those bits nothing needs them on time: the next advance (before
    // every SPI frame and every later event) runs them in order.
    if (!_lock_preamble_done && (all || onDio1(IRQ_PREAMBLE_DETECTED)))
      t = std::min(t, _lock_preamble_at);
    else if (!_lock_header_done && (all || (!_implicit && onDio1(IRQ_HEADER_VALID))))
      t = std::min(t, _lock_header_at);
  }
  // Frames count whether locked or not, since each needs its end handled.
  for (const AirFrame& f : _air) t = std::min(t, f.end);
  return t;
}

uint64_t Sx1262::nextDeadline() const { return nextEvent(false); }

uint8_t Sx1262::deadlineCause() const {
  uint64_t t = nextEvent(false);
  if (t == UINT64_MAX) return WAKE_UNKNOWN;
  // The order advance() runs events of the same instant in.
  if (_locked && !_lock_preamble_done && _lock_preamble_at == t) return WAKE_PREAMBLE;
  if (_locked && _lock_preamble_done && !_lock_header_done && _lock_header_at == t) return WAKE_HEADER;
  if (_tx_timeout == t) return WAKE_TX_TIMEOUT;
  if (_tx_end == t) return WAKE_TX_DONE;
  if (_rx_timeout == t) return WAKE_RX_TIMEOUT;
  if (_cad_end == t) return WAKE_CAD;
  return WAKE_RX_DONE;
}

// Runs everything due up to and including `now`, one event per pass and each at its own time. The
// next one is looked up again because a handler may cancel or add timers. Each branch must retire
// its event, or the loop would never end.
void Sx1262::advance(uint64_t now) {
  for (;;) {
    uint64_t t = nextEvent(true);
    if (t > now) break;
    if (_locked && !_lock_preamble_done && _lock_preamble_at == t) {
      _lock_preamble_done = true;
      raise(IRQ_PREAMBLE_DETECTED);
      if (_stop_on_preamble) _rx_timeout = NEVER;
    } else if (_locked && _lock_preamble_done && !_lock_header_done && _lock_header_at == t) {
      _lock_header_done = true;
      if (!_implicit) raise(IRQ_HEADER_VALID);
      // An implicit frame has no header to report, yet reaching this point stops the receive
      // timeout for it as well.
      _rx_timeout = NEVER;
    } else if (_tx_timeout == t) {
      // Tested before _tx_end, so a timeout at the very end of a frame wins; fallback then cancels
      // the TxDone.
      raise(IRQ_TIMEOUT);
      fallback(t);
    } else if (_tx_end == t) {
      finishTx(t);
      // Set after finishTx, which zeroes it.
      _tx_done_late = now - t;
    } else if (_rx_timeout == t) {
      rxTimeout(t);
    } else if (_cad_end == t) {
      finishCad(t);
    } else {
      endFrames(t);
    }
  }
}

} // namespace zsim
