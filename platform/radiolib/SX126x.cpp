/*
 * Runs an SX126x modem in LoRa mode by turning each operation into opcode frames sent through
 * Module. begin() resets, calibrates and configures the chip. The modulation and packet setters
 * then update cached fields and resend the whole parameter group, since the chip takes these
 * settings only as full sets; the same fields feed the scan timing and the time on air. Sending
 * and receiving are split: a start call sets up the interrupts and the mode, DIO1 signals the end,
 * and finishTransmit or readData collects the result and clears the flags.
 */
#include "SX126x.h"

#include <cmath>
#include <cstring>

// Where the SX126x datasheet leaves room, this driver relies on:
// - Status bytes: every answer byte from the second one up to the first data
//   byte carries the status (command status in bits 3:1, chip mode in bits
//   6:4). A failed command may be reported in the status of the next frame,
//   so frames are checked as they come (see Module::transferStream).
// - A missing TCXO shows as a failing command status after the TCXO set-up
//   and calibration, or as XOSC_START_ERR in the device errors read after the
//   calibration; both give RADIOLIB_ERR_SPI_CMD_FAILED.
// - Presence: after the reset pulse and SetStandby(STDBY_RC) the status byte
//   reports a standby mode; a bus that answers zeros is no chip.
// - Wake-up from sleep is a falling chip select; a chip whose BUSY is still
//   high afterwards gets the SetStandby frame anyway (it may wake on the
//   frame itself).
// - A received packet is read from the start pointer of GetRxBufferStatus;
//   a CrcErr latched with RxDone makes readData fail.

namespace {

// The narrow bandwidths go by rounded names (7.8 kHz is 125/16 kHz); the
// exact figure is what the symbol time, and so the time on air, is made of.
struct BwCode {
  // The rounded name in kHz; setBandwidth accepts this or the exact figure.
  float named;
  double khz;
  uint8_t code;
};
const BwCode kBandwidths[] = {{7.8f, 7.8125, 0x00},        {10.4f, 125.0 / 12.0, 0x08}, {15.6f, 15.625, 0x01},
                              {20.8f, 125.0 / 6.0, 0x09},  {31.25f, 31.25, 0x02},       {41.7f, 125.0 / 3.0, 0x0A},
                              {62.5f, 62.5, 0x03},         {125.0f, 125.0, 0x04},       {250.0f, 250.0, 0x05},
                              {500.0f, 500.0, 0x06}};

// A TCXO supply voltage and the code SetDIO3AsTcxoCtrl takes for it.
struct TcxoCode {
  float volts;
  uint8_t code;
};
const TcxoCode kTcxo[] = {{1.6f, 0x00}, {1.7f, 0x01}, {1.8f, 0x02}, {2.2f, 0x03},
                          {2.4f, 0x04}, {2.7f, 0x05}, {3.0f, 0x06}, {3.3f, 0x07}};

// A band in MHz, both ends included, and the two bytes CalibrateImage takes for it. Frequencies
// outside these bands get a computed window in calibrateImage.
struct ImageBand {
  float lo, hi;
  uint8_t f1, f2;
};
const ImageBand kImageBands[] = {{430.0f, 440.0f, 0x6B, 0x6F},
                                 {470.0f, 510.0f, 0x75, 0x81},
                                 {779.0f, 787.0f, 0xC1, 0xC5},
                                 {863.0f, 870.0f, 0xD7, 0xDB},
                                 {902.0f, 928.0f, 0xE1, 0xE9}};

} // namespace

SX126x::SX126x(Module* mod) : _mod(mod) {}

// Success means that no failure showed in the status bytes, not that the chip has finished the
// operation; BUSY holds back the next frame until it has taken this one in.
int16_t SX126x::command(uint8_t opcode, const uint8_t* params, size_t len, bool waitForGpio, bool verify) {
  return _mod->SPIwriteStream(opcode, params, len, waitForGpio, verify);
}

// ---- start-up ---------------------------------------------------------------

int16_t SX126x::begin(uint8_t cr, uint8_t syncWord, uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO) {
  _mod->init();
  int16_t st = reset(true);
  if (st != RADIOLIB_ERR_NONE) return st;

  // The reset dropped the chip's settings, so the cached copies start over. startTransmit compares
  // _payloadLen and _txBase with what it needs and skips the command when they match, so a stale
  // value would leave the chip wrongly set.
  _tcxoVoltage = 0.0f;
  _payloadLen = 0xFF;
  _txBase = 0;
  if (tcxoVoltage > 0.0f) {
    st = setTCXO(tcxoVoltage);
    if (st != RADIOLIB_ERR_NONE) return st;
  }

  // The power-on calibration ran on the RC oscillator; redo it with the
  // reference now in use.
  st = calibrate(RADIOLIB_SX126X_CALIBRATE_ALL);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = _mod->waitForBusyLow(_mod->spiTimeoutMs);
  if (st != RADIOLIB_ERR_NONE) return st;
  // The calibration's own status shows in this frame's status bytes.
  uint8_t d[2] = {0, 0};
  // Read directly and not through getDeviceErrors(), which returns 0 for a failed frame and would
  // make that look like a chip without errors.
  st = _mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS, d, 2);
  if (st != RADIOLIB_ERR_NONE) return st;
  uint16_t errs = (uint16_t)((d[0] << 8) | d[1]);
  if (errs & (RADIOLIB_SX126X_XOSC_START_ERR | RADIOLIB_SX126X_CALIB_ERRS)) {
    clearDeviceErrors();
    return RADIOLIB_ERR_SPI_CMD_FAILED;
  }

  // The packet type comes before the modulation and packet parameters, because the chip interprets
  // those according to it.
  st = setPacketType(RADIOLIB_SX126X_PACKET_TYPE_LORA);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setBufferBaseAddress(0x00, 0x00);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = useRegulatorLDO ? setRegulatorLDO() : setRegulatorDCDC();
  if (st != RADIOLIB_ERR_NONE) return st;

  // These fields must be set before the calls below: setCodingRate sends all the modulation fields
  // and setPreambleLength all the packet fields. Code 0x04 is the 125 kHz entry of kBandwidths.
  _sf = 9;
  _bwKhz = 125.0;
  _bwCode = 0x04;
  _ldroForced = -1;
  _headerType = RADIOLIB_SX126X_LORA_HEADER_EXPLICIT;
  _crcType = RADIOLIB_SX126X_LORA_CRC_ON;
  _invertIQ = RADIOLIB_SX126X_LORA_IQ_STANDARD;
  st = setCodingRate(cr);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setSyncWord(syncWord);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setPreambleLength(preambleLength);
  if (st != RADIOLIB_ERR_NONE) return st;
  // No event is latched or reaches DIO1 until a start call chooses its own masks.
  st = setDioIrqParams(RADIOLIB_SX126X_IRQ_NONE, RADIOLIB_SX126X_IRQ_NONE);
  if (st != RADIOLIB_ERR_NONE) return st;
  return clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
}

// Pulses the reset line, then repeats SetStandby every 10 ms until the status shows a standby
// mode. The one-second limit is tested between attempts, so an attempt that waits spiTimeoutMs for
// BUSY can stretch it. Without `verify` it returns right after the pulse, while the chip may still
// be starting.
int16_t SX126x::reset(bool verify) {
  ArduinoHal* hal = _mod->hal;
  hal->pinMode(_mod->getRst(), hal->GpioModeOutput);
  hal->digitalWrite(_mod->getRst(), hal->GpioLevelLow);
  hal->delay(1); // at least 100 us
  hal->digitalWrite(_mod->getRst(), hal->GpioLevelHigh);
  if (!verify) return RADIOLIB_ERR_NONE;

  unsigned long start = hal->millis();
  for (;;) {
    if (setStandbyCmd(RADIOLIB_SX126X_STANDBY_RC, true) == RADIOLIB_ERR_NONE) {
      // A status of 0x00 passes statusToError, so the chip mode has to be checked as well: 0x22
      // gives mode 2, 0x00 gives mode 0.
      uint8_t mode = (getStatus() >> 4) & 0x07;
      if (mode == RADIOLIB_SX126X_STATUS_MODE_STDBY_RC || mode == RADIOLIB_SX126X_STATUS_MODE_STDBY_XOSC)
        return RADIOLIB_ERR_NONE;
    }
    if (hal->millis() - start >= 1000) return RADIOLIB_ERR_CHIP_NOT_FOUND;
    hal->delay(10);
  }
}

// ---- modes ------------------------------------------------------------------

int16_t SX126x::setStandbyCmd(uint8_t mode, bool waitForGpio) {
  return command(RADIOLIB_SX126X_CMD_SET_STANDBY, &mode, 1, waitForGpio, true);
}

int16_t SX126x::standby() { return standby(RADIOLIB_SX126X_STANDBY_RC, true); }

// With `wakeup`, chip select is pulsed low outside a transfer to wake a sleeping chip before the
// command goes out; on an awake chip the pulse carries no clock and so no command.
int16_t SX126x::standby(uint8_t mode, bool wakeup) {
  bool waitForGpio = true;
  if (wakeup) {
    ArduinoHal* hal = _mod->hal;
    hal->digitalWrite(_mod->getCs(), hal->GpioLevelLow);
    // A warm start takes a few milliseconds; an awake chip has BUSY low already.
    _mod->waitForBusyLow(5);
    hal->digitalWrite(_mod->getCs(), hal->GpioLevelHigh);
    // With BUSY still high, another wait would end in a timeout and the frame that may wake the
    // chip would never be sent. An unwired BUSY line is not read; the wait then returns at once.
    waitForGpio = _mod->getGpio() == RADIOLIB_NC || hal->digitalRead(_mod->getGpio()) == hal->GpioLevelLow;
  }
  return setStandbyCmd(mode, waitForGpio);
}

int16_t SX126x::sleep() { return sleep(true); }

int16_t SX126x::sleep(bool retainConfig) {
  // A warm start keeps the chip's configuration. After a cold start it is gone while the cached
  // fields here keep their values, so begin() has to run again.
  uint8_t p = retainConfig ? RADIOLIB_SX126X_SLEEP_START_WARM : RADIOLIB_SX126X_SLEEP_START_COLD;
  // A sleeping chip answers nothing worth checking.
  int16_t st = command(RADIOLIB_SX126X_CMD_SET_SLEEP, &p, 1, true, false);
  // Gives the chip time to settle into sleep before another frame pulls chip select low and wakes
  // it.
  _mod->hal->delayMicroseconds(500);
  return st;
}

int16_t SX126x::setTx(uint32_t timeout) {
  // The timeout goes out as 24 bits, high byte first, in steps of 15.625 us: 64000 (0x00FA00) is
  // one second.
  uint8_t p[3] = {(uint8_t)(timeout >> 16), (uint8_t)(timeout >> 8), (uint8_t)timeout};
  return command(RADIOLIB_SX126X_CMD_SET_TX, p, 3);
}

int16_t SX126x::setRx(uint32_t timeout) {
  uint8_t p[3] = {(uint8_t)(timeout >> 16), (uint8_t)(timeout >> 8), (uint8_t)timeout};
  return command(RADIOLIB_SX126X_CMD_SET_RX, p, 3);
}

// This frame is the opcode alone, so no status byte comes back with it; a failure can only show in
// a later frame.
int16_t SX126x::setCad() { return command(RADIOLIB_SX126X_CMD_SET_CAD, nullptr, 0); }

// ---- transmit and receive ---------------------------------------------------

int16_t SX126x::startTransmit(const uint8_t* data, size_t len, uint8_t addr) {
  // The chip's payload length is a single byte.
  if (len > 255) return RADIOLIB_ERR_PACKET_TOO_LONG;
  int16_t st = standby();
  if (st != RADIOLIB_ERR_NONE) return st;
  // _payloadLen is shared with reception: startReceive leaves 0xFF in explicit-header mode, so a
  // 20-byte send after it has to set the length to 20 again.
  if (_payloadLen != len) {
    st = setPacketParams((uint8_t)len);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // Here `addr` is an offset into the chip's data buffer. The base address and the offset given to
  // writeBuffer must agree, or the chip would send other bytes than the ones written.
  if (_txBase != addr) {
    st = setBufferBaseAddress(addr, 0x00);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  st = writeBuffer(data, len, addr);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = setDioIrqParams(RADIOLIB_SX126X_IRQ_TX_DONE | RADIOLIB_SX126X_IRQ_TIMEOUT, RADIOLIB_SX126X_IRQ_TX_DONE);
  if (st != RADIOLIB_ERR_NONE) return st;
  // DIO1 interrupts on a rising edge. A flag left over from before would hold the line high and
  // the end of this transmission would make no edge, so the flags are cleared before setTx.
  st = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  if (st != RADIOLIB_ERR_NONE) return st;
  // Returns once sending has started; `TX_DONE` on DIO1 reports the end, and finishTransmit has to
  // follow.
  return setTx(RADIOLIB_SX126X_TX_TIMEOUT_NONE);
}

// Both steps run even if the first fails, so the chip is sent to standby in either case; the first
// error is the one returned.
int16_t SX126x::finishTransmit() {
  int16_t st = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  int16_t st2 = standby();
  return st != RADIOLIB_ERR_NONE ? st : st2;
}

int16_t SX126x::startReceive() {
  return startReceive(RADIOLIB_SX126X_RX_TIMEOUT_INF, RADIOLIB_IRQ_RX_DEFAULT_FLAGS, RADIOLIB_IRQ_RX_DEFAULT_MASK, 0);
}

int16_t SX126x::startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask, size_t len) {
  int16_t st = setDioIrqParams(mapIrqFlags(irqFlags), mapIrqFlags(irqMask));
  if (st != RADIOLIB_ERR_NONE) return st;
  // With an explicit header the packet brings its own length and this is only the upper limit, so
  // 0xFF admits every size. Without a header the receiver must know the exact length.
  uint8_t want = 0xFF;
  if (_headerType == RADIOLIB_SX126X_LORA_HEADER_IMPLICIT) {
    // A `len` of 0 or above 255 falls back on the length used last, which getPacketLength also
    // reports.
    want = len > 0 && len <= 255 ? (uint8_t)len : _implicitLen;
    _implicitLen = want;
  }
  if (_payloadLen != want) {
    st = setPacketParams(want);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // As in startTransmit, old flags go before the mode starts so that DIO1 can rise again.
  st = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  if (st != RADIOLIB_ERR_NONE) return st;
  return setRx(timeout & 0xFFFFFF);
}

int16_t SX126x::readData(uint8_t* data, size_t len) {
  uint16_t irq = getIrqFlags();
  int16_t st = RADIOLIB_ERR_NONE;
  // The CRC flag is tested first because the chip raises RxDone for a damaged packet too. A failed
  // flag read gives 0 and ends as RADIOLIB_ERR_NO_PACKET.
  if (irq & RADIOLIB_SX126X_IRQ_CRC_ERR) st = RADIOLIB_ERR_CRC_MISMATCH;
  else if (!(irq & RADIOLIB_SX126X_IRQ_RX_DONE)) st = RADIOLIB_ERR_NO_PACKET;
  if (st == RADIOLIB_ERR_NONE) {
    uint8_t n = 0, start = 0;
    st = getRxBufferStatus(n, start);
    if (st == RADIOLIB_ERR_NONE) {
      // A `len` of 0 asks for the whole packet, so the caller then needs room for up to 255 bytes.
      // For a 20-byte packet, 0 gives 20, 8 gives 8 and 64 gives 20.
      size_t want = (len == 0 || len > n) ? n : len;
      if (want) st = readBuffer(data, want, start);
    }
  }
  // The flags are cleared on failure as well, which releases DIO1 for the next packet. A second
  // call without a new reception therefore finds no packet.
  int16_t st2 = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  return st != RADIOLIB_ERR_NONE ? st : st2;
}

size_t SX126x::getPacketLength(bool update) {
  if (!update) return _rxLen;
  // Without a header no length is received, so the configured one is the answer.
  if (_headerType == RADIOLIB_SX126X_LORA_HEADER_IMPLICIT) return _implicitLen;
  uint8_t n = 0, start = 0;
  // A failed read also gives 0 and leaves the stored length and start untouched.
  if (getRxBufferStatus(n, start) != RADIOLIB_ERR_NONE) return 0;
  _rxLen = n;
  _rxStart = start;
  return n;
}

int16_t SX126x::startChannelScan() {
  int16_t st = standby();
  if (st != RADIOLIB_ERR_NONE) return st;
  // The scan is polled over SPI and never drives DIO1: an edge from it would
  // reach the packet callback after the scan and pass for the end of whatever
  // the caller starts next (a transmission, a reception).
  st = setDioIrqParams(RADIOLIB_SX126X_IRQ_CAD_DONE | RADIOLIB_SX126X_IRQ_CAD_DETECTED, RADIOLIB_SX126X_IRQ_NONE);
  if (st != RADIOLIB_ERR_NONE) return st;
  st = clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  if (st != RADIOLIB_ERR_NONE) return st;
  // The detection settings depend on _sf, so they are sent anew for each scan.
  st = setCadParams();
  if (st != RADIOLIB_ERR_NONE) return st;
  return setCad();
}

int16_t SX126x::getChannelScanResult() {
  uint16_t irq = getIrqFlags();
  // The chip raises `CAD_DONE` together with `CAD_DETECTED`, so testing done first would report a
  // busy channel as free.
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DETECTED) return RADIOLIB_LORA_DETECTED;
  if (irq & RADIOLIB_SX126X_IRQ_CAD_DONE) return RADIOLIB_CHANNEL_FREE;
  return RADIOLIB_ERR_UNKNOWN;
}

int16_t SX126x::scanChannel() {
  int16_t st = startChannelScan();
  if (st != RADIOLIB_ERR_NONE) return st;
  ArduinoHal* hal = _mod->hal;
  // Two or four symbols of detection: sleep through them, then poll; give up
  // well beyond that.
  uint32_t tsymUs = (uint32_t)((double)(1u << _sf) * 1000.0 / (double)_bwKhz);
  // Must match the symbol count chosen in setCadParams.
  uint32_t symbols = _sf <= 8 ? 2 : 4;
  // At SF9 and 125 kHz a symbol takes 4096 us: the sleep below lasts 4 * 4096 = 16384 us and the
  // limit is 10 + 49152 / 1000 = 59 ms.
  unsigned long timeoutMs = 10 + (unsigned long)(3 * symbols * tsymUs) / 1000;
  unsigned long start = hal->millis();
  hal->delayMicroseconds(symbols * tsymUs);
  st = RADIOLIB_ERR_RX_TIMEOUT;
  for (;;) {
    // A failed flag read returns 0 and counts as not finished yet, so polling goes on until the
    // limit.
    if (getIrqFlags() & RADIOLIB_SX126X_IRQ_CAD_DONE) {
      st = getChannelScanResult();
      break;
    }
    if (hal->millis() - start > timeoutMs) break;
    hal->delayMicroseconds(100);
  }
  // Runs after a timeout too, so that no scan flag stays latched.
  clearIrqFlags(RADIOLIB_SX126X_IRQ_ALL);
  return st;
}

int16_t SX126x::setCadParams() {
  // The peak threshold grows with the spreading factor: SF9 gives 22. The last three bytes are a
  // receive timeout, which has no effect when the scan ends in standby.
  uint8_t p[7] = {(uint8_t)(_sf <= 8 ? RADIOLIB_SX126X_CAD_ON_2_SYMB : RADIOLIB_SX126X_CAD_ON_4_SYMB),
                  (uint8_t)(_sf + 13), // detection peak
                  10,                  // detection minimum
                  RADIOLIB_SX126X_CAD_GOTO_STDBY,
                  0x00,
                  0x00,
                  0x00};
  return command(RADIOLIB_SX126X_CMD_SET_CAD_PARAMS, p, sizeof(p));
}

// ---- settings ---------------------------------------------------------------

int16_t SX126x::setFrequency(float freq) {
  if (!(freq > 0.0f)) return RADIOLIB_ERR_INVALID_FREQUENCY;
  // The image calibration holds for nearby frequencies. After one at 868.1 MHz, 869.5 is 1.4 MHz
  // away and reuses it, while 915 runs a new one.
  if (_imageCalFreqMHz == 0.0f || std::fabs(freq - _imageCalFreqMHz) > 4.0f) {
    int16_t st = calibrateImage(freq);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  int16_t st = setRfFrequency(freq);
  if (st != RADIOLIB_ERR_NONE) return st;
  _freqMHz = freq;
  return RADIOLIB_ERR_NONE;
}

int16_t SX126x::setRfFrequency(float freq) {
  // Frf = f * 2^25 / 32 MHz
  uint32_t frf = (uint32_t)((double)freq * 1048576.0);
  // 2^25 / 32 is 1048576 steps per MHz, so 434 MHz becomes 0x1B200000, sent high byte first.
  uint8_t p[4] = {(uint8_t)(frf >> 24), (uint8_t)(frf >> 16), (uint8_t)(frf >> 8), (uint8_t)frf};
  return command(RADIOLIB_SX126X_CMD_SET_RF_FREQUENCY, p, 4);
}

int16_t SX126x::calibrateImage(float freq) {
  uint8_t p[2];
  bool found = false;
  for (const ImageBand& b : kImageBands) {
    if (freq >= b.lo && freq <= b.hi) {
      p[0] = b.f1;
      p[1] = b.f2;
      found = true;
      break;
    }
  }
  if (!found) { // a 4 MHz-step window around the frequency
    // For 450 MHz, 446 / 4 = 111.5 rounds down to 111 and 454 / 4 = 113.5 rounds up to 114, a
    // window of 444 to 456 MHz. The clamps below keep both ends within a byte.
    double lo = std::floor(((double)freq - 4.0) / 4.0), hi = std::ceil(((double)freq + 4.0) / 4.0);
    p[0] = (uint8_t)(lo < 0 ? 0 : lo > 255 ? 255 : lo);
    p[1] = (uint8_t)(hi < 0 ? 0 : hi > 255 ? 255 : hi);
  }
  int16_t st = command(RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE, p, 2);
  // Stored only on success, so that a failed calibration is tried again by the next setFrequency.
  if (st == RADIOLIB_ERR_NONE) _imageCalFreqMHz = freq;
  return st;
}

int16_t SX126x::setBandwidth(float bw) {
  for (const BwCode& b : kBandwidths) {
    // Both tests are needed: 10.4 and 125 / 12 = 10.4167 differ by more than the tolerance. The
    // exact figure is stored whichever one matched.
    if (std::fabs(bw - b.named) < 0.01f || std::fabs((double)bw - b.khz) < 0.01) {
      _bwKhz = b.khz;
      _bwCode = b.code;
      return setModulationParams();
    }
  }
  return RADIOLIB_ERR_INVALID_BANDWIDTH;
}

int16_t SX126x::setSpreadingFactor(uint8_t sf) {
  if (sf < 5 || sf > 12) return RADIOLIB_ERR_INVALID_SPREADING_FACTOR;
  _sf = sf;
  return setModulationParams();
}

int16_t SX126x::setCodingRate(uint8_t cr, bool longInterleave) {
  // The long interleaver is turned down, not ignored, so a caller cannot believe it is active.
  if (longInterleave || cr < 5 || cr > 8) return RADIOLIB_ERR_INVALID_CODING_RATE;
  _crDen = cr;
  return setModulationParams();
}

// The choice holds through later bandwidth and spreading-factor changes until autoLDRO() or
// begin().
int16_t SX126x::forceLDRO(bool enable) {
  _ldroForced = enable ? 1 : 0;
  return setModulationParams();
}

int16_t SX126x::autoLDRO() {
  _ldroForced = -1;
  return setModulationParams();
}

int16_t SX126x::setModulationParams() {
  // A negative _ldroForced means automatic. At 125 kHz, SF11 has a symbol of 2048 / 125 = 16.384
  // ms and turns the optimisation on; SF10 with 8.192 ms leaves it off.
  _ldro = _ldroForced >= 0 ? _ldroForced == 1 : loraWantsLdro(_sf, _bwKhz);
  // The chip counts coding rates from 1, so denominator 5 (4/5) is sent as 1 and 8 as 4.
  uint8_t p[4] = {_sf, _bwCode, (uint8_t)(_crDen - 4), (uint8_t)(_ldro ? 0x01 : 0x00)};
  return command(RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS, p, 4);
}

int16_t SX126x::setPacketParams(uint8_t payloadLen) {
  uint8_t p[6] = {(uint8_t)(_preambleLength >> 8), (uint8_t)_preambleLength, _headerType, payloadLen, _crcType,
                  _invertIQ};
  int16_t st = command(RADIOLIB_SX126X_CMD_SET_PACKET_PARAMS, p, 6);
  // Recorded only on success; after a failure the next start call still sees a mismatch and sends
  // the parameters again, unless it wants the old length.
  if (st == RADIOLIB_ERR_NONE) _payloadLen = payloadLen;
  return st;
}

int16_t SX126x::setPreambleLength(size_t len) {
  if (len == 0 || len > 0xFFFF) return RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH;
  _preambleLength = (uint16_t)len;
  // The preamble shares one command with the payload length, so the current length is sent along
  // unchanged.
  return setPacketParams(_payloadLen);
}

int16_t SX126x::setCRC(uint8_t len, uint16_t initial, uint16_t polynomial, bool inverted) {
  // The LoRa CRC is fixed by the modem; the other arguments concern FSK.
  (void)initial;
  (void)polynomial;
  (void)inverted;
  _crcType = len > 0 ? RADIOLIB_SX126X_LORA_CRC_ON : RADIOLIB_SX126X_LORA_CRC_OFF;
  return setPacketParams(_payloadLen);
}

int16_t SX126x::setSyncWord(uint8_t syncWord, uint8_t controlBits) {
  // One byte XY of sync word becomes the register pair X<c1>, Y<c0>:
  // 0x12 -> 0x14 0x24, 0x34 -> 0x34 0x44.
  uint8_t r[2] = {(uint8_t)((syncWord & 0xF0) | ((controlBits & 0xF0) >> 4)),
                  (uint8_t)(((syncWord & 0x0F) << 4) | (controlBits & 0x0F))};
  // The two registers are adjacent, so one write from the first address fills both.
  return writeRegister(RADIOLIB_SX126X_REG_SYNC_WORD_MSB, r, 2);
}

int16_t SX126x::setCurrentLimit(float currentLimit) {
  if (!(currentLimit >= 0.0f && currentLimit <= 140.0f)) return RADIOLIB_ERR_INVALID_CURRENT_LIMIT;
  // The fraction is dropped: 61 mA / 2.5 gives 24, which is a limit of 60 mA.
  uint8_t raw = (uint8_t)(currentLimit / 2.5f); // 2.5 mA steps
  return writeRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &raw, 1);
}

float SX126x::getCurrentLimit() {
  uint8_t raw = 0;
  readRegister(RADIOLIB_SX126X_REG_OCP_CONFIGURATION, &raw, 1);
  return (float)raw * 2.5f;
}

int16_t SX126x::setDio2AsRfSwitch(bool enable) {
  // When enabled, the chip itself raises DIO2 during transmission to switch the antenna path.
  uint8_t p = enable ? 0x01 : 0x00;
  return command(RADIOLIB_SX126X_CMD_SET_DIO2_AS_RF_SWITCH_CTRL, &p, 1);
}

// A change of clock reference calls for a new calibration, which begin() runs right after this.
int16_t SX126x::setTCXO(float voltage, uint32_t delayMicros) {
  const TcxoCode* code = nullptr;
  for (const TcxoCode& t : kTcxo) {
    // The tolerance absorbs float rounding; the table's voltages lie at least 0.1 V apart, so at
    // most one entry matches.
    if (std::fabs(voltage - t.volts) < 0.001f) code = &t;
  }
  if (!code) return RADIOLIB_ERR_INVALID_TCXO_VOLTAGE;
  // A TCXO chip flags XOSC_START_ERR at power-on; start from a clean slate.
  int16_t st = clearDeviceErrors();
  if (st != RADIOLIB_ERR_NONE) return st;
  // The start-up delay is sent in 24 bits: 5000 us gives 320 steps, 0x000140.
  uint32_t ticks = (uint32_t)((double)delayMicros / 15.625); // 15.625 us steps
  uint8_t p[4] = {code->code, (uint8_t)(ticks >> 16), (uint8_t)(ticks >> 8), (uint8_t)ticks};
  st = command(RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL, p, 4);
  if (st == RADIOLIB_ERR_NONE) _tcxoVoltage = voltage;
  return st;
}

int16_t SX126x::setRegulatorLDO() { return setRegulatorMode(RADIOLIB_SX126X_REGULATOR_LDO); }
int16_t SX126x::setRegulatorDCDC() { return setRegulatorMode(RADIOLIB_SX126X_REGULATOR_DC_DC); }

int16_t SX126x::setRegulatorMode(uint8_t mode) { return command(RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE, &mode, 1); }

int16_t SX126x::setRxBoostedGainMode(bool rxbgm, bool persist) {
  if (persist) {
    // Retention list: one register, the RX gain, kept through warm sleep.
    uint8_t list[3] = {0x01, (uint8_t)(RADIOLIB_SX126X_REG_RX_GAIN >> 8), (uint8_t)RADIOLIB_SX126X_REG_RX_GAIN};
    int16_t st = writeRegister(RADIOLIB_SX126X_REG_RX_GAIN_RETENTION_0, list, 3);
    if (st != RADIOLIB_ERR_NONE) return st;
  }
  // The retention list only names the register, so the gain itself still has to be written.
  uint8_t v = rxbgm ? RADIOLIB_SX126X_RX_GAIN_BOOSTED : RADIOLIB_SX126X_RX_GAIN_POWER_SAVING;
  return writeRegister(RADIOLIB_SX126X_REG_RX_GAIN, &v, 1);
}

// Returns when the command is taken in; BUSY stays high while the calibration runs.
int16_t SX126x::calibrate(uint8_t blocks) { return command(RADIOLIB_SX126X_CMD_CALIBRATE, &blocks, 1); }

int16_t SX126x::setPacketType(uint8_t type) { return command(RADIOLIB_SX126X_CMD_SET_PACKET_TYPE, &type, 1); }

int16_t SX126x::setBufferBaseAddress(uint8_t txBase, uint8_t rxBase) {
  uint8_t p[2] = {txBase, rxBase};
  int16_t st = command(RADIOLIB_SX126X_CMD_SET_BUFFER_BASE_ADDRESS, p, 2);
  if (st == RADIOLIB_ERR_NONE) _txBase = txBase;
  return st;
}

// `irqMask` selects the events the chip latches, and the DIO masks select which of them drive a
// pin, so an event needs its bit in both. startTransmit latches the timeout but lets only
// `TX_DONE` reach DIO1.
int16_t SX126x::setDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask, uint16_t dio3Mask) {
  uint8_t p[8] = {(uint8_t)(irqMask >> 8),  (uint8_t)irqMask,  (uint8_t)(dio1Mask >> 8), (uint8_t)dio1Mask,
                  (uint8_t)(dio2Mask >> 8), (uint8_t)dio2Mask, (uint8_t)(dio3Mask >> 8), (uint8_t)dio3Mask};
  return command(RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS, p, 8);
}

int16_t SX126x::setPaConfig(uint8_t paDutyCycle, uint8_t hpMax, uint8_t deviceSel, uint8_t paLut) {
  uint8_t p[4] = {paDutyCycle, hpMax, deviceSel, paLut};
  return command(RADIOLIB_SX126X_CMD_SET_PA_CONFIG, p, 4);
}

int16_t SX126x::setTxParams(int8_t power, uint8_t rampTime) {
  // Negative powers go out in two's complement: -9 dBm is 0xF7.
  uint8_t p[2] = {(uint8_t)power, rampTime};
  return command(RADIOLIB_SX126X_CMD_SET_TX_PARAMS, p, 2);
}

// ---- status -----------------------------------------------------------------

uint8_t SX126x::getStatus() {
  // A read without data is the opcode and one NOP, whose answer is the status. Checking is off
  // because the caller wants the byte itself. If BUSY does not fall, no frame is sent and the
  // previous frame's status is returned.
  _mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_STATUS, nullptr, 0, true, false);
  return _mod->getLastStatus();
}

uint16_t SX126x::getIrqFlags() {
  uint8_t d[2] = {0, 0};
  // Callers cannot tell a failed read from no events, since both give 0.
  if (_mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_IRQ_STATUS, d, 2) != RADIOLIB_ERR_NONE) return 0;
  return (uint16_t)((d[0] << 8) | d[1]);
}

int16_t SX126x::clearIrqFlags(uint16_t mask) {
  uint8_t p[2] = {(uint8_t)(mask >> 8), (uint8_t)mask};
  return command(RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS, p, 2);
}

uint16_t SX126x::getDeviceErrors() {
  uint8_t d[2] = {0, 0};
  if (_mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS, d, 2) != RADIOLIB_ERR_NONE) return 0;
  return (uint16_t)((d[0] << 8) | d[1]);
}

int16_t SX126x::clearDeviceErrors() {
  uint8_t p[2] = {0x00, 0x00};
  return command(RADIOLIB_SX126X_CMD_CLEAR_DEVICE_ERRORS, p, 2);
}

int16_t SX126x::getRxBufferStatus(uint8_t& len, uint8_t& start) {
  uint8_t d[2] = {0, 0};
  int16_t st = _mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS, d, 2);
  // Both outputs are written even on failure, so they count only when the result is
  // RADIOLIB_ERR_NONE.
  len = d[0];
  start = d[1];
  return st;
}

int16_t SX126x::getPacketStatus(uint8_t& rssiPkt, int8_t& snrPkt, uint8_t& signalRssiPkt) {
  uint8_t d[3] = {0, 0, 0};
  int16_t st = _mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_PACKET_STATUS, d, 3);
  rssiPkt = d[0];
  // The SNR byte is signed, in quarters of a dB: 0xF0 is -16, which getSNR turns into -4 dB.
  snrPkt = (int8_t)d[1];
  signalRssiPkt = d[2];
  return st;
}

float SX126x::getRSSI() { return getRSSI(true); }

// Gives the level of the last packet or, with `packet` false, the level at the antenna right now,
// which has meaning only while receiving. The raw byte counts half dB below zero: 180 is -90 dBm.
float SX126x::getRSSI(bool packet) {
  if (packet) {
    uint8_t rssi = 0, sig = 0;
    int8_t snr = 0;
    getPacketStatus(rssi, snr, sig);
    return -(float)rssi / 2.0f;
  }
  uint8_t d = 0;
  _mod->SPIreadStream(RADIOLIB_SX126X_CMD_GET_RSSI_INST, &d, 1);
  return -(float)d / 2.0f;
}

float SX126x::getSNR() {
  uint8_t rssi = 0, sig = 0;
  int8_t snr = 0;
  getPacketStatus(rssi, snr, sig);
  return (float)snr / 4.0f;
}

float SX126x::getSignalRSSI() {
  uint8_t rssi = 0, sig = 0;
  int8_t snr = 0;
  getPacketStatus(rssi, snr, sig);
  return -(float)sig / 2.0f;
}

// Built from the cached fields without SPI traffic, so the time on air can be computed in whatever
// mode the chip is.
LoRaFrameShape SX126x::frameShape() const {
  LoRaFrameShape s;
  s.sf = _sf;
  s.bwKhz = _bwKhz;
  s.crDenominator = _crDen;
  s.preambleSymbols = _preambleLength;
  s.explicitHeader = _headerType == RADIOLIB_SX126X_LORA_HEADER_EXPLICIT;
  s.crc = _crcType == RADIOLIB_SX126X_LORA_CRC_ON;
  s.ldro = _ldro;
  return s;
}

// With SF9, 125 kHz, coding rate 4/7, 8 preamble symbols, header and CRC, 20 bytes make 5 blocks
// and 221 quarter symbols: 226304 us.
uint32_t SX126x::getTimeOnAir(size_t len) { return loraTimeOnAirMicros(frameShape(), len); }

// ---- interrupts, randomness, registers --------------------------------------

void SX126x::setDio1Action(void (*func)(void)) {
  ArduinoHal* hal = _mod->hal;
  // `func` runs as an interrupt handler, so it should do no more than signal the code that then
  // talks to the chip.
  hal->attachInterrupt(hal->pinToInterrupt(_mod->getIrq()), func, hal->GpioInterruptRising);
}

void SX126x::clearDio1Action() {
  ArduinoHal* hal = _mod->hal;
  hal->detachInterrupt(hal->pinToInterrupt(_mod->getIrq()));
}

// Receptions and transmissions share DIO1, so this one callback serves both.
void SX126x::setPacketReceivedAction(void (*func)(void)) { setDio1Action(func); }
void SX126x::clearPacketReceivedAction() { clearDio1Action(); }

uint32_t SX126x::randomBits() {
  // The generator samples the receiver's noise, so it needs RX mode; no
  // event may reach DIO1 meanwhile.
  setDioIrqParams(RADIOLIB_SX126X_IRQ_NONE, RADIOLIB_SX126X_IRQ_NONE);
  // This replaces whatever mode was running, so a reception in progress is lost.
  setRx(RADIOLIB_SX126X_RX_TIMEOUT_INF);
  _mod->hal->delayMicroseconds(100);
  uint8_t d[4] = {0, 0, 0, 0};
  readRegister(RADIOLIB_SX126X_REG_RANDOM_NUMBER_0, d, 4);
  // The chip is left in standby with its event masks empty; a reception has to be started again,
  // and the start calls set their own masks.
  standby();
  return ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
}

int16_t SX126x::readRegister(uint16_t addr, uint8_t* data, size_t len) {
  // The address goes high byte first. Module adds the status byte, so MAX_FRAME leaves room for
  // 264 - 3 - 1 = 260 data bytes.
  uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_READ_REGISTER, (uint8_t)(addr >> 8), (uint8_t)addr};
  return _mod->SPIreadStream(cmd, 3, data, len);
}

int16_t SX126x::writeRegister(uint16_t addr, const uint8_t* data, size_t len) {
  uint8_t cmd[3] = {RADIOLIB_SX126X_CMD_WRITE_REGISTER, (uint8_t)(addr >> 8), (uint8_t)addr};
  return _mod->SPIwriteStream(cmd, 3, data, len);
}

int16_t SX126x::readBuffer(uint8_t* data, size_t len, uint8_t offset) {
  // The largest packet fits one frame: 2 + 1 + 255 = 258 bytes.
  uint8_t cmd[2] = {RADIOLIB_SX126X_CMD_READ_BUFFER, offset};
  return _mod->SPIreadStream(cmd, 2, data, len);
}

int16_t SX126x::writeBuffer(const uint8_t* data, size_t len, uint8_t offset) {
  uint8_t cmd[2] = {RADIOLIB_SX126X_CMD_WRITE_BUFFER, offset};
  return _mod->SPIwriteStream(cmd, 2, data, len);
}

uint16_t SX126x::mapIrqFlags(RadioLibIrqFlags_t flags) {
  // Indexed by the library's event number, so the order must follow RADIOLIB_IRQ_TX_DONE (0) to
  // RADIOLIB_IRQ_TIMEOUT (9). Flag bit 1 picks entry 1, `RX_DONE`.
  static const uint16_t kChipBits[10] = {
      RADIOLIB_SX126X_IRQ_TX_DONE,         RADIOLIB_SX126X_IRQ_RX_DONE,    RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED,
      RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID, RADIOLIB_SX126X_IRQ_HEADER_VALID, RADIOLIB_SX126X_IRQ_HEADER_ERR,
      RADIOLIB_SX126X_IRQ_CRC_ERR,         RADIOLIB_SX126X_IRQ_CAD_DONE,   RADIOLIB_SX126X_IRQ_CAD_DETECTED,
      RADIOLIB_SX126X_IRQ_TIMEOUT};
  uint16_t out = 0;
  // Flag bits above 9, such as RADIOLIB_IRQ_NOT_SUPPORTED, are dropped without an error.
  for (int i = 0; i < 10; i++) {
    if (flags & RADIOLIB_IRQ_BIT(i)) out |= kChipBits[i];
  }
  return out;
}
