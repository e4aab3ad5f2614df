/*
 * The interrupt callback sets an event flag beside the current state, and main-loop calls consume
 * it: recvRaw takes it as a packet to read, isSendComplete as a finished transmission. recvRaw
 * also restarts reception when the state is not receiving, so other methods can leave the state
 * idle and rely on it. A send goes through startSendRaw, isSendComplete until it is true, then
 * onSendFinished. Meanwhile loop averages RSSI samples into the noise floor that the channel-busy
 * test uses.
 */
#include "RadioLibWrappers.h"

// Shared with the interrupt callback, hence one wrapper per process. The
// callback only ORs in the event flag; everything else replaces the byte.
static volatile uint8_t state = RADIO_STATE_IDLE;

static void setFlag() { state |= RADIO_EVENT_FLAG; }

static const float snr_threshold[6] = {-7.5f, -10.0f, -12.5f, -15.0f, -17.5f, -20.0f}; // SF7..SF12

RadioLibWrapper::RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board)
    : _radio(&radio), _board(&board), n_recv(0), n_sent(0), n_recv_errors(0), _noise_floor(0), _threshold(0),
      _cad_enabled(false), _num_floor_samples(0), _floor_sample_sum(0), _sample_refused(false), _preamble_sf(0) {}

void RadioLibWrapper::begin() {
  _radio->setPacketReceivedAction(setFlag);
  // A virtual call, so it belongs here: made from the base constructor it would not reach the
  // subclass's override.
  _preamble_sf = getSpreadingFactor();
  _radio->setPreambleLength(preambleLengthForSF(_preamble_sf));
  state = RADIO_STATE_IDLE;
  if (_board->getStartupReason() == 1) state |= RADIO_EVENT_FLAG; // woken by a packet: read it
  _noise_floor = 0;
  _threshold = 0;
  _cad_enabled = false;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
  _sample_refused = false;
}

void RadioLibWrapper::idle() {
  _radio->standby();
  state = RADIO_STATE_IDLE;
}

void RadioLibWrapper::startRecv() {
  if (_radio->startReceive() == RADIOLIB_ERR_NONE) state = RADIO_STATE_RX;
}

// Returns the packet length, or 0 when there is none or the read failed. Not for use during a
// transmission: the state would not be receiving, so reception would be started over it.
int RadioLibWrapper::recvRaw(uint8_t* bytes, int sz) {
  int len = 0;
  if (state & RADIO_EVENT_FLAG) {
    len = (int)_radio->getPacketLength(true);
    if (len > 0) {
      // A packet longer than the caller's buffer is cut to sz bytes.
      if (len > sz) len = sz;
      if (_radio->readData(bytes, (size_t)len) != RADIOLIB_ERR_NONE) {
        len = 0;
        n_recv_errors++;
      } else {
        n_recv++;
      }
    }
    state = RADIO_STATE_IDLE;
  }
  if (state != RADIO_STATE_RX) {
    if (_radio->startReceive() == RADIOLIB_ERR_NONE) state = RADIO_STATE_RX;
  }
  return len;
}

uint32_t RadioLibWrapper::getEstAirtimeFor(int len_bytes) {
  return _radio->getTimeOnAir((size_t)(len_bytes < 0 ? 0 : len_bytes)) / 1000;
}

float RadioLibWrapper::packetScore(float snr, int packet_len) { return packetScoreInt(snr, 10, packet_len); }

// Scores 0 to 1 from the SNR margin over the spreading factor's threshold, reduced for longer
// packets. SF 10, SNR -5 and 64 bytes: the threshold is -15, the margin gives 10 / 10 = 1, the
// length factor is 1 - 64/256, and the score is 0.75.
float RadioLibWrapper::packetScoreInt(float snr, int sf, int packet_len) {
  if (sf < 7) return 0.0f;
  if (sf > 12) sf = 12;
  float threshold = snr_threshold[sf - 7];
  if (snr < threshold) return 0.0f;
  double success = ((double)snr - (double)threshold) / 10.0;
  double penalty = 1.0 - (double)packet_len / 256.0;
  double score = success * penalty;
  if (score < 0.0) score = 0.0;
  if (score > 1.0) score = 1.0;
  return (float)score;
}

bool RadioLibWrapper::startSendRaw(const uint8_t* bytes, int len) {
  _board->onBeforeTransmit();
  if (len >= 0 && _radio->startTransmit(bytes, (size_t)len, 0) == RADIOLIB_ERR_NONE) {
    state = RADIO_STATE_TX;
    return true;
  }
  // A failed start still has to balance onBeforeTransmit, so the modem is idled and the board told
  // that sending is over.
  idle();
  _board->onAfterTransmit();
  return false;
}

// True once per event, because the flag is consumed. The flag does not say what caused it, so this
// is meant to be asked only while sending.
bool RadioLibWrapper::isSendComplete() {
  if (state & RADIO_EVENT_FLAG) {
    state = RADIO_STATE_IDLE;
    n_sent++;
    return true;
  }
  return false;
}

void RadioLibWrapper::onSendFinished() {
  _radio->finishTransmit();
  _board->onAfterTransmit();
  state = RADIO_STATE_IDLE;
}

void RadioLibWrapper::loop() {
  if (state == RADIO_STATE_RX && _num_floor_samples < NOISE_FLOOR_SAMPLES) {
    _sample_refused = true;
    if (!isReceivingPacket()) {
      int rssi = (int)getCurrentRSSI();
      // Readings well above the floor are taken for traffic: with a floor of -100, anything over
      // -87 is refused. The initial floor of 0 puts the limit at 13, which lets the first round
      // settle.
      if (rssi <= _noise_floor + FLOOR_SAMPLE_MARGIN) {
        _num_floor_samples++;
        _floor_sample_sum += rssi;
        _sample_refused = false;
      }
    }
  } else if (_num_floor_samples >= NOISE_FLOOR_SAMPLES && _floor_sample_sum != 0) {
    // A sum of -6400 over 64 samples gives -100. Zeroing the sum marks the round as used, while
    // the full count stops sampling until the next trigger.
    int32_t floor = _floor_sample_sum / NOISE_FLOOR_SAMPLES;
    if (floor < NOISE_FLOOR_MIN) floor = NOISE_FLOOR_MIN;
    _noise_floor = (int16_t)floor;
    _floor_sample_sum = 0;
  }
}

void RadioLibWrapper::triggerNoiseFloorCalibrate(int threshold) {
  _threshold = (int16_t)threshold;
  // A round still under way is left to finish; only the threshold changes.
  if (_num_floor_samples >= NOISE_FLOOR_SAMPLES) {
    _num_floor_samples = 0;
    _floor_sample_sum = 0;
  }
}

void RadioLibWrapper::resetAGC() {
  // Never cut a reception short.
  if ((state & RADIO_EVENT_FLAG) || isReceivingPacket()) return;
  doResetAGC();
  state = RADIO_STATE_IDLE;
  // Back to 0, so that an old low floor cannot refuse the samples taken after the reset.
  _noise_floor = 0;
  _num_floor_samples = 0;
  _floor_sample_sum = 0;
}

bool RadioLibWrapper::isInRecvMode() const { return (state & ~RADIO_EVENT_FLAG) == RADIO_STATE_RX; }

// Tells how soon loop() has work: 0 for at once, 20 ms after a refused sample, -1 when there is
// nothing to sample or average.
int RadioLibWrapper::pollMillis() {
  if (_num_floor_samples >= NOISE_FLOOR_SAMPLES) return _floor_sample_sum != 0 ? 0 : -1;
  if (state != RADIO_STATE_RX) return -1;
  return _sample_refused ? 20 : 0;
}

// The packet test comes first, so a channel scan cannot interrupt a reception already detected.
bool RadioLibWrapper::isReceiving() { return isReceivingPacket() || isChannelActive(); }

bool RadioLibWrapper::isChannelActive() {
  if (_threshold != 0 && getCurrentRSSI() > (float)(_noise_floor + _threshold)) return true;
  if (_cad_enabled) {
    int16_t st = performChannelScan();
    // The scan takes the modem out of receive, so reception is started again. A scan error also
    // counts as busy.
    state = RADIO_STATE_IDLE;
    startRecv();
    return st != RADIOLIB_CHANNEL_FREE;
  }
  return false;
}

float RadioLibWrapper::getLastRSSI() const { return _radio->getRSSI(); }
float RadioLibWrapper::getLastSNR() const { return _radio->getSNR(); }

void RadioLibWrapper::doResetAGC() { _radio->sleep(); }
void RadioLibWrapper::powerOff() { _radio->sleep(); }
int16_t RadioLibWrapper::performChannelScan() { return _radio->scanChannel(); }

uint32_t RadioLibWrapper::getRngSeed() { return (uint32_t)_radio->random(2147483647); }

void RadioLibWrapper::setTxPower(int8_t dbm) { _radio->setOutputPower(dbm); }

void RadioLibWrapper::updatePreamble(uint8_t sf) {
  _preamble_sf = sf;
  _radio->setPreambleLength(preambleLengthForSF(sf));
}

PacketMillis RadioLibWrapper::calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint16_t preambleSymbols) {
  // Symbol time in microseconds; bw is in kHz and scaled by ten to keep 62.5 exact. SF 8 at 62.5
  // gives 2560000 / 625 = 4096, and with 32 preamble symbols the next lines give 177 * 4096 / 4 =
  // 181248 us, rounded up to 182 ms.
  uint32_t tsym = (uint32_t)((float)(uint32_t)(10000u * (1u << sf)) / (bw * 10.0f));
  uint32_t k = (sf == 5 || sf == 6) ? 25 : 17;
  uint32_t preamble = (((uint32_t)preambleSymbols + 8) * 4 + k) * tsym / 4;
  uint32_t total = _radio->getTimeOnAir(255);
  uint32_t payload;
  if (total > preamble) payload = total - preamble;
  else payload = preamble < 4000 ? 4000 - preamble : 0; // settings the modem refused; never wrap around
  // Stretches the payload to coding rate 8, the slowest, so a sender using more redundancy is not
  // timed out: at rate 5, 1000000 us becomes 1600000.
  if (cr >= 5 && cr <= 7) payload = payload * 8 / cr;
  PacketMillis pm;
  pm.preambleMillis = (preamble + 999) / 1000;
  pm.payloadMillis = (payload + 999) / 1000;
  return pm;
}
