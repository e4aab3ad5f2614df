// The receiver's view of the air: locking on a frame, capture and
// collisions, the outcome reported for every frame, CAD and the instantaneous
// RSSI. The command set and timers are in sx1262.cpp.
#include "sx1262.h"

#include "lora.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zsim {

// The lock is kept as an arrival number, not a pointer, because _air grows and erases and would
// leave a pointer dangling. A number that matches no frame drops the lock, so callers must handle
// null.
AirFrame* Sx1262::locked() {
  if (!_locked) return nullptr;
  for (AirFrame& f : _air)
    if (f.arrival == _lock_arrival) return &f;
  _locked = false;
  return nullptr;
}

bool Sx1262::sameChannel(const Modulation& a, const Modulation& b) const {
  double df = std::fabs((double)a.freq_hz - (double)b.freq_hz);
  // Both sf and bandwidth must match, and the centres may differ by a quarter of the bandwidth:
  // 31.25 kHz at 125 kHz.
  return a.sf == b.sf && a.bw_hz == b.bw_hz && df <= a.bw_hz / 4.0;
}

bool Sx1262::hearable(const AirFrame& f) const {
  Modulation me = currentModulation();
  if (_packet_type != 1 || !sameChannel(f.mod, me)) return false;
  if (f.mod.sync != me.sync) return false;
  if ((f.mod.flags & (MOD_INVERT_IQ | MOD_IMPLICIT)) != (me.flags & (MOD_INVERT_IQ | MOD_IMPLICIT))) return false;
  // With implicit headers the configured payload length has to equal the frame's.
  if ((me.flags & MOD_IMPLICIT) && f.len != _payload_len) return false;
  return true;
}

double Sx1262::interferenceMw(const AirFrame& f) const {
  double sum = 0;
  for (const AirFrame& g : _air) {
    // Touching frames do not overlap: one ending exactly when the other starts adds nothing.
    if (g.arrival == f.arrival || g.start >= f.end || g.end <= f.start) continue;
    if (!sameChannel(g.mod, f.mod)) continue;
    sum += dbmToMw(g.rssi);
  }
  return sum;
}

void Sx1262::checkInterference(AirFrame& f) {
  double i = interferenceMw(f);
  // The frame must stand 6 dB above the summed power of the others: at -90 dBm against one at -95
  // the bar is -89, so it is corrupted. The mark stays even after the interferer ends.
  if (i > 0 && f.rssi < mwToDbm(i) + 6.0) f.corrupted = true;
}

// A provisional outcome may be replaced by a later attempt to lock and is reported only when the
// frame ends; a final one is reported at once and cannot change.
void Sx1262::setOutcome(AirFrame& f, uint8_t outcome, bool final_outcome) {
  if (f.final_outcome) return;
  f.outcome = (int8_t)outcome;
  f.final_outcome = final_outcome;
  if (final_outcome) report(f);
}

void Sx1262::report(AirFrame& f) {
  if (f.reported) return;
  f.reported = true;
  OutcomeReport r;
  r.tx_id = f.tx_id;
  r.outcome = f.outcome < 0 ? (uint8_t)OUTCOME_NOT_LISTENING : (uint8_t)f.outcome;
  r.rssi_dd = (int16_t)std::lround(f.rssi * 10);
  r.snr_dd = (int16_t)std::lround(f.snr * 10);
  outcomes_out.push_back(r);
}

void Sx1262::tryLock(AirFrame& f, uint64_t now) {
  if (f.final_outcome || now >= f.end) return;
  if (_mode != ChipMode::Rx) {
    setOutcome(f, _mode == ChipMode::Tx ? OUTCOME_TRANSMITTING : OUTCOME_NOT_LISTENING, false);
    return;
  }
  if (_locked && f.arrival == _lock_arrival) return;
  if (!hearable(f)) {
    setOutcome(f, OUTCOME_OTHER_CHANNEL, false);
    return;
  }
  // With a 12-symbol preamble, listening must begin no later than 8 symbols after the frame's
  // start.
  double tsym = symbolMicros(f.mod.sf, f.mod.bw_hz);
  // The detector needs a few preamble symbols still to come.
  if ((double)now + 4 * tsym > (double)f.start + f.mod.preamble * tsym) {
    setOutcome(f, OUTCOME_NOT_LISTENING, false);
    return;
  }
  if (f.snr < snrThreshold(f.mod.sf)) {
    setOutcome(f, OUTCOME_BELOW_SENSITIVITY, false);
    return;
  }
  if (AirFrame* l = locked()) {
    // A much stronger frame still in time takes the demodulator over (capture).
    double others = interferenceMw(f);
    // `others` includes the locked frame. If that is alone at -100 dBm, a newcomer at -93 passes
    // the -94 bar and takes over, but only until the header is done.
    if (!_lock_header_done && others > 0 && f.rssi >= mwToDbm(others) + 6.0) {
      setOutcome(*l, OUTCOME_COLLISION, true);
      lock(f, now);
    } else {
      setOutcome(f, OUTCOME_COLLISION, true);
      // The losing newcomer can still spoil the frame being received.
      checkInterference(*l);
    }
    return;
  }
  lock(f, now);
}

void Sx1262::lock(AirFrame& f, uint64_t now) {
  double tsym = symbolMicros(f.mod.sf, f.mod.bw_hz);
  double sync = f.mod.sf <= 6 ? 6.25 : 4.25;
  _locked = true;
  _lock_arrival = f.arrival;
  // Counted from the frame's start, not from the lock: preamble 12 at SF7 gives 12 + 4.25 + 8 =
  // 24.25 symbols. The caps keep preamble time <= header time <= end.
  _lock_header_at = std::min(f.end, f.start + usFromDouble((f.mod.preamble + sync + 8) * tsym));
  _lock_preamble_at = std::min(_lock_header_at, now + usFromDouble(4 * tsym));
  _lock_preamble_done = _lock_header_done = false;
  checkInterference(f);
}

void Sx1262::frameArrived(const AirFrame& in, uint64_t now, uint64_t start) {
  if (start > now) start = now;
  // Only to its start: a frame that ends between then and now still meets
  // this one (frames read together after a late wake overlap as they did).
  advance(start);
  _air.push_back(in);
  AirFrame& f = _air.back();
  f.start = start;
  // At least 1 µs long, so the end always lies after the start.
  f.end = start + std::max<uint32_t>(in.mod.airtime_us, 1);
  f.arrival = ++_arrivals;
  f.outcome = -1;
  f.final_outcome = f.reported = f.corrupted = false;
  uint64_t id = f.arrival;
  // A receiver listening since before the frame began met it at its start.
  uint64_t met = _mode == ChipMode::Rx ? std::max(start, std::min(_mode_since, now)) : now;
  tryLock(f, met);
  AirFrame* l = locked();
  // tryLock returns early for frames it cannot receive, such as those with another sync word, yet
  // on the same channel they still interfere.
  if (l && l->arrival != id) checkInterference(*l);
}

void Sx1262::finishRx(uint64_t now) {
  AirFrame* f = locked();
  if (!f) return;
  uint8_t off = _rx_base;
  uint8_t data[255];
  memcpy(data, f->data, f->len);
  uint16_t bits = IRQ_RX_DONE;
  if (f->corrupted) {
    if (f->len) {
      data[0] ^= 0x5A;
      data[f->len / 2] ^= 0xA5;
    }
    if (f->mod.flags & MOD_CRC) {
      bits |= IRQ_CRC_ERR;
      _n_crc++;
    }
  } else {
    _n_rx++;
  }
  // `off` is 8 bits wide, so a payload running past the buffer's end wraps to index 0.
  for (unsigned i = 0; i < f->len; i++) _buffer[off++] = data[i];
  _rx_len = f->len;
  _rx_ptr = _rx_base;
  _pkt_rssi = encodeRssi(f->rssi);
  // SNR is held in quarter dB: 7.5 becomes 30.
  _pkt_snr = (int8_t)std::clamp(std::lround(f->snr * 4), -128L, 127L);
  _pkt_signal_rssi = encodeRssi(f->snr < 0 ? f->rssi + f->snr : f->rssi);
  setOutcome(*f, f->corrupted ? OUTCOME_COLLISION : OUTCOME_RECEIVED, true);
  // Releasing the lock lets endFrames erase this frame in the same pass.
  _locked = false;
  raise(bits);
  _cmd_status = CMD_DATA_AVAILABLE;
  if (!_rx_continuous) fallback(now);
}

void Sx1262::finishCad(uint64_t now) {
  Modulation me = currentModulation();
  bool detected = false;
  for (const AirFrame& g : _air) {
    // Any overlap with the CAD window counts, payload included; sync word and IQ are not compared.
    if (g.start >= _cad_end || g.end <= _cad_start) continue;
    if (sameChannel(g.mod, me) && g.snr >= snrThreshold(g.mod.sf)) detected = true;
  }
  raise((uint16_t)(IRQ_CAD_DONE | (detected ? IRQ_CAD_DETECTED : 0)));
  if (detected && _cad_exit == 1) {
    uint32_t t = _cad_timeout;
    startRx(t == 0 ? 0 : t, now);
  } else {
    setMode(ChipMode::StbyRc, now);
  }
}

double Sx1262::rssiInstant(uint64_t now) const {
  double bw = bwHz();
  double nf = std::isnan(_noise_override) ? thermalNoiseDbm(bw) : _noise_override;
  double sum = dbmToMw(nf);
  // The frequency register counts steps of 32 MHz / 2^25: 910163968 is 868 MHz.
  double freq = (double)_rf_freq * 32e6 / 33554432.0;
  for (const AirFrame& f : _air) {
    if (f.start > now || f.end <= now) continue;
    // Any overlap of the two bands adds power, whatever the sf, which is wider than sameChannel.
    if (std::fabs((double)f.mod.freq_hz - freq) < (f.mod.bw_hz + bw) / 2.0) sum += dbmToMw(f.rssi);
  }
  return mwToDbm(sum);
}

void Sx1262::endFrames(uint64_t t) {
  AirFrame* l = locked();
  // Reception is finished before the sweep, while the frame is still in _air.
  if (l && l->end == t) finishRx(t);
  for (auto it = _air.begin(); it != _air.end();) {
    if (it->end <= t && !(_locked && it->arrival == _lock_arrival)) {
      report(*it);
      it = _air.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace zsim
