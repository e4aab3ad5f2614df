/*
 * Moves packets between the radio and the packet manager's queues from one polled loop(). A pass
 * services the radio, settles the frame on the air and returns early while it is still going out;
 * otherwise it handles at most one held packet, one new frame and one send. onRecvPacket decides
 * whether a received packet is freed, kept or queued for sending, and an airtime budget that
 * refills with time limits sending. Deadline helpers note the earliest due time as they run;
 * millisUntilDue turns it into a sleep time and clears it, so call it after loop(). begin() must
 * come first, as it fills the budget.
 */
#include "Dispatcher.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace mesh {

namespace {
constexpr int FRAME_BUF = 255;
constexpr unsigned long RADIO_NOT_RX_LIMIT = 8000;
constexpr int FLOOR_CALIB_INTERVAL = 2000;
constexpr int MIN_RX_DELAY = 50;
constexpr int MAX_RX_DELAY = 32000;
constexpr unsigned long MIN_BUDGET_AFTER_TX = 100;

// The signed difference keeps the order right across a clock wrap, as long as the two times lie
// less than half the range apart.
inline bool before(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
} // namespace

Dispatcher::Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr)
    : outbound(nullptr), outbound_expiry(0), outbound_start(0), total_air_time(0), rx_air_time(0),
      next_tx_time(0), cad_busy_start(0), radio_nonrx_start(0), next_floor_calib_time(0),
      next_agc_reset_time(0), prev_isrecv_mode(true), n_sent_flood(0), n_sent_direct(0),
      n_recv_flood(0), n_recv_direct(0), tx_budget_ms(0), last_budget_update(0),
      duty_cycle_window_ms(3600000), due_at(0), due_set(false), _mgr(&mgr), _radio(&radio), _ms(&ms),
      _err_flags(0) {
  next_tx_time = _ms->getMillis();
}

float Dispatcher::usableAirtimeFactor(float factor) {
  // The negated test also catches NaN, which fails every comparison.
  if (!(factor >= 0.0f)) return 0.0f;
  return factor > 99.0f ? 99.0f : factor;
}

// The share of time spent sending: factor 1 gives 0.5, factor 9 gives 0.1. The cap of 99 keeps it
// near 0.01 or above, so dividing by it stays bounded.
float Dispatcher::budgetDivisor() const { return 1.0f / (usableAirtimeFactor(getAirtimeBudgetFactor()) + 1.0f); }

void Dispatcher::begin() {
  n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
  unsigned long now = _ms->getMillis();
  radio_nonrx_start = now;
  duty_cycle_window_ms = getDutyCycleWindowMs();
  tx_budget_ms = (unsigned long)((float)duty_cycle_window_ms * budgetDivisor());
  last_budget_update = now;
  _radio->begin();
  prev_isrecv_mode = _radio->isInRecvMode();
}

void Dispatcher::updateTxBudget() {
  unsigned long now = _ms->getMillis();
  unsigned long elapsed = now - last_budget_update;
  float d = budgetDivisor();
  unsigned long cap = (unsigned long)((float)getDutyCycleWindowMs() * d);
  unsigned long gain = (unsigned long)((float)elapsed * d);
  // At factor 1, 1 ms earns 0.5 and is cut to 0; last_budget_update stays put, so after 2 ms the
  // gain is 1.
  if (gain == 0) return; // let the elapsed time add up to a whole millisecond
  tx_budget_ms += gain;
  if (tx_budget_ms > cap) tx_budget_ms = cap;
  last_budget_update = now;
}

// Weaker frames wait longer: score 0 with 100 ms of airtime gives (10^0.85 - 1) * 100, about 607
// ms. A score above 0.85 gives a negative delay, which checkRecv treats as no wait. The clamps
// avoid an out-of-range conversion to int, which is undefined.
int Dispatcher::calcRxDelay(float score, uint32_t air_time) const {
  float e = 0.85f - score;
  double delay = (std::pow(10.0, (double)e) - 1.0) * (double)air_time;
  if (delay >= (double)INT_MAX) return INT_MAX;
  if (delay <= (double)INT_MIN) return INT_MIN;
  return (int)delay;
}

void Dispatcher::loop() {
  if (millisHasNowPassed(next_floor_calib_time)) {
    _radio->triggerNoiseFloorCalibrate(getInterferenceThreshold());
    _radio->setCADEnabled(getCADEnabled());
    next_floor_calib_time = futureMillis(FLOOR_CALIB_INTERVAL);
  }
  _radio->loop();

  bool r = _radio->isInRecvMode();
  if (r != prev_isrecv_mode) {
    prev_isrecv_mode = r;
    if (!r) radio_nonrx_start = _ms->getMillis();
  }
  if (!r && _ms->getMillis() - radio_nonrx_start > RADIO_NOT_RX_LIMIT) _err_flags |= ERRF_RADIO_NOT_RX;

  if (outbound) {
    int len = 2 + outbound->getPathByteLen() + outbound->payload_len;
    if (_radio->isSendComplete()) {
      unsigned long now = _ms->getMillis();
      unsigned long t = now - outbound_start;
      total_air_time += t;
      // Refill before charging, so the cap applies to the budget as it stood before this frame's
      // time is taken off.
      updateTxBudget();
      tx_budget_ms = tx_budget_ms > t ? tx_budget_ms - t : 0;
      if (tx_budget_ms >= MIN_BUDGET_AFTER_TX) {
        next_tx_time = now;
      } else {
        // Waits until the shortfall is earned back: 40 ms left at factor 1 gives 60 / 0.5 = 120
        // ms.
        next_tx_time = futureMillis((int)((float)(MIN_BUDGET_AFTER_TX - tx_budget_ms) / budgetDivisor()));
      }
      _radio->onSendFinished();
      logTx(outbound, len);
      if (outbound->isRouteFlood()) n_sent_flood++;
      else n_sent_direct++;
    } else if (!millisHasNowPassed(outbound_expiry)) {
      return; // nothing else while the frame is on air
    } else {
      _radio->onSendFinished();
      logTxFail(outbound, len);
    }
    _mgr->free(outbound);
    outbound = nullptr;
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  if (getAGCResetInterval() > 0 && millisHasNowPassed(next_agc_reset_time)) {
    _radio->resetAGC();
    next_agc_reset_time = futureMillis(getAGCResetInterval());
  }

  Packet* held = _mgr->getNextInbound((uint32_t)_ms->getMillis());
  if (held) processRecvPacket(held);

  checkRecv();
  checkSend();
}

bool Dispatcher::tryParsePacket(Packet* pkt, const uint8_t* raw, int len) {
  return len >= 1 && len <= FRAME_BUF && pkt->readFrom(raw, (uint8_t)len);
}

void Dispatcher::checkRecv() {
  uint8_t raw[FRAME_BUF];
  int len = _radio->recvRaw(raw, FRAME_BUF);
  if (len <= 0) return;
  if (len > FRAME_BUF) len = FRAME_BUF;

  float snr = _radio->getLastSNR();
  logRxRaw(snr, _radio->getLastRSSI(), raw, len);

  Packet* pkt = _mgr->allocNew();
  if (!pkt) return; // frame lost; the pool is sized so this should not happen
  if (!tryParsePacket(pkt, raw, len)) {
    _mgr->free(pkt);
    return;
  }
  // Stored in quarter units, cut toward zero: 6.3 becomes 25.
  pkt->_snr = (int8_t)(int)(snr * 4.0f);
  float score = _radio->packetScore(snr, len);
  uint32_t air = _radio->getEstAirtimeFor(len);
  rx_air_time += air;
  logRx(pkt, pkt->getRawLength(), score);

  // Direct packets skip the score-based delay; flood packets may be held so that better-received
  // ones are handled first.
  if (pkt->isRouteDirect()) {
    n_recv_direct++;
    processRecvPacket(pkt);
    return;
  }
  n_recv_flood++;
  int delay = calcRxDelay(score, air);
  if (delay < MIN_RX_DELAY) {
    processRecvPacket(pkt);
  } else {
    if (delay > MAX_RX_DELAY) delay = MAX_RX_DELAY;
    _mgr->queueInbound(pkt, (uint32_t)futureMillis(delay));
  }
}

void Dispatcher::processRecvPacket(Packet* pkt) {
  DispatcherAction a = onRecvPacket(pkt);
  if (a == ACTION_DROP) {
    _mgr->free(pkt);
  } else if (a != ACTION_KEEP) {
    // The top byte holds the priority plus one and the low 24 bits the delay in ms: 0x030001F4
    // means priority 2 after 500 ms.
    _mgr->queueOutbound(pkt, (uint8_t)((a >> 24) - 1), (uint32_t)futureMillis((int)(a & 0xFFFFFF)));
  }
}

void Dispatcher::checkSend() {
  unsigned long now = _ms->getMillis();
  if (_mgr->getOutboundCount((uint32_t)now) == 0) return;

  updateTxBudget();
  // Sending needs budget for half the airtime of a full-size frame. With half_max 400, 300 ms left
  // and factor 1, the next try is 200 ms away.
  uint32_t half_max = _radio->getEstAirtimeFor(FRAME_BUF) / 2;
  if (tx_budget_ms < half_max) {
    next_tx_time = futureMillis((int)((float)(half_max - tx_budget_ms) / budgetDivisor()));
    return;
  }
  if (!millisHasNowPassed(next_tx_time)) return;

  if (_radio->isReceiving()) {
    // 0 means no busy spell is running; the start is kept across retries so the limit covers the
    // whole spell.
    if (cad_busy_start == 0) cad_busy_start = now;
    if (now - cad_busy_start > getCADFailMaxDuration()) {
      _err_flags |= ERRF_CHANNEL_BUSY; // busy for too long: send regardless
    } else {
      next_tx_time = futureMillis((int)getCADFailRetryDelay());
      return;
    }
  }
  cad_busy_start = 0;

  outbound = _mgr->getNextOutbound((uint32_t)now);
  if (!outbound) return;

  uint8_t raw[FRAME_BUF];
  // A consumed packet must never reach the air.
  int len = outbound->isMarkedDoNotRetransmit() ? 0 : outbound->writeTo(raw);
  if (len == 0) {
    _mgr->free(outbound);
    outbound = nullptr;
    return;
  }

  // One and a half times the estimated airtime; loop() gives up on the frame once this has passed
  // without completion.
  uint32_t limit = _radio->getEstAirtimeFor(len) * 3 / 2;
  outbound_start = now;
  if (_radio->startSendRaw(raw, len)) {
    outbound_expiry = futureMillis((int)limit);
  } else {
    logTxFail(outbound, outbound->getRawLength());
    _mgr->free(outbound);
    outbound = nullptr;
  }
}

Packet* Dispatcher::obtainNewPacket() {
  Packet* pkt = _mgr->allocNew();
  if (!pkt) {
    _err_flags |= ERRF_POOL_EMPTY;
    return nullptr;
  }
  pkt->path_len = 0;
  pkt->payload_len = 0;
  pkt->_snr = 0;
  return pkt;
}

void Dispatcher::releasePacket(Packet* packet) { _mgr->free(packet); }

// Takes over the packet: it is either queued or freed, so the caller must not touch it afterwards.
// The 0xFF test comes before the narrowing cast, which would turn 0x101 into 0x01.
void Dispatcher::sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis) {
  if (packet->path_len > 0xFF || !Packet::isValidPathLen((uint8_t)packet->path_len) ||
      packet->payload_len > MAX_PAYLOAD_BYTES) {
    _mgr->free(packet);
    return;
  }
  _mgr->queueOutbound(packet, priority, (uint32_t)futureMillis((int)delay_millis));
}

void Dispatcher::resetStats() {
  n_sent_flood = n_sent_direct = n_recv_flood = n_recv_direct = 0;
  _err_flags = 0;
}

void Dispatcher::noteDue(unsigned long t) {
  if (!due_set || before(t, due_at)) {
    due_at = t;
    due_set = true;
  }
}

bool Dispatcher::millisHasNowPassed(unsigned long timestamp) {
  if ((long)(_ms->getMillis() - timestamp) > 0) return true;
  // The test above is strict, so the deadline first counts as passed one millisecond after
  // `timestamp`.
  noteDue(timestamp + 1);
  return false;
}

unsigned long Dispatcher::futureMillis(int millis_from_now) {
  unsigned long t = _ms->getMillis() + (long)millis_from_now;
  noteDue(t);
  return t;
}

// Rebuilds a full-width time from a 32-bit queue time near `now`. With a 64-bit long, now
// 0x100000005 and t 0xFFFFFFF0 differ by -21, giving 0xFFFFFFF0 and not a time far ahead.
unsigned long Dispatcher::widenQueueTime(unsigned long now, uint32_t t) const {
  return now + (long)(int32_t)(t - (uint32_t)now);
}

unsigned long Dispatcher::millisUntilDue(unsigned long max_millis) {
  unsigned long now = _ms->getMillis();
  uint32_t at;
  if (_mgr->getNextOutboundAfter((uint32_t)now, at)) noteDue(widenQueueTime(now, at));
  // Held inbound packets are left out while a frame is on the air, since loop() returns before
  // reaching them and an overdue one would keep the result at 0.
  if (!outbound && _mgr->getNextInboundAt(at)) noteDue(widenQueueTime(now, at));
  int p = _radio->pollMillis();
  if (p >= 0) noteDue(now + (unsigned long)p);

  unsigned long result = max_millis;
  if (due_set) {
    long diff = (long)(due_at - now);
    if (diff <= 0) result = 0;
    else if ((unsigned long)diff < max_millis) result = (unsigned long)diff;
  }
  // Cleared so the next pass gathers its deadlines afresh; a second call without a loop() between
  // sees only the queues and the radio.
  due_set = false;
  return result;
}

} // namespace mesh
