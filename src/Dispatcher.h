#pragma once
// The scheduler between the radio and the routing layer: receives and parses
// frames, holds weak floods for a while, hands packets up, transmits queued
// packets within an airtime budget, and tells the main loop how long it may
// sleep. Everything runs on the main-loop thread.
#include <cstdint>

#include "CoreServices.h"
#include "Packet.h"

namespace mesh {

// Answer of onRecvPacket: drop, keep, or a resend action carrying
// priority + 1 in bits 24-31 and a delay in ms in bits 0-23.
typedef uint32_t DispatcherAction;

constexpr DispatcherAction ACTION_DROP = 0;
constexpr DispatcherAction ACTION_KEEP = 1;

constexpr DispatcherAction resendAction(uint8_t priority, uint32_t delay_millis) {
  return ((uint32_t)(priority + 1) << 24) | (delay_millis & 0xFFFFFF);
}

// Error-event bits, cleared only by begin() and resetStats().
constexpr uint16_t ERRF_POOL_EMPTY = 1;
constexpr uint16_t ERRF_CHANNEL_BUSY = 2;
constexpr uint16_t ERRF_RADIO_NOT_RX = 4;

class Dispatcher {
public:
  Dispatcher(Radio& radio, MillisecondClock& ms, PacketManager& mgr);

  void begin();
  void loop();

  // A fresh pool packet with empty path and payload, or null (sets
  // ERRF_POOL_EMPTY) when the pool is empty.
  Packet* obtainNewPacket();
  void releasePacket(Packet* packet);
  // Takes the packet over: queues it, or frees it when its path or payload
  // length is invalid.
  void sendPacket(Packet* packet, uint8_t priority, uint32_t delay_millis = 0);

  unsigned long getTotalAirTime() const { return total_air_time; }
  unsigned long getReceiveAirTime() const { return rx_air_time; }
  uint32_t getNumSentFlood() const { return n_sent_flood; }
  uint32_t getNumSentDirect() const { return n_sent_direct; }
  uint32_t getNumRecvFlood() const { return n_recv_flood; }
  uint32_t getNumRecvDirect() const { return n_recv_direct; }
  uint16_t getErrFlags() const { return _err_flags; }
  void resetStats();

  // An airtime factor as the budget applies it: held to 0-99, the factors of
  // a 100 % to 1 % duty cycle, and 0 when it is not a number ("set af" and
  // the preferences file take any number).
  static float usableAirtimeFactor(float factor);

  // Timer helpers: both register the time they look at as a due time, so
  // millisUntilDue() wakes the main loop for it.
  bool millisHasNowPassed(unsigned long timestamp);
  unsigned long futureMillis(int millis_from_now);
  // How long the main loop may idle, at most max_millis; clears the recorded
  // due time.
  unsigned long millisUntilDue(unsigned long max_millis);

protected:
  virtual DispatcherAction onRecvPacket(Packet* pkt) = 0;
  virtual void logRxRaw(float snr, float rssi, const uint8_t raw[], int len) {
    (void)snr; (void)rssi; (void)raw; (void)len;
  }
  virtual void logRx(Packet* packet, int len, float score) { (void)packet; (void)len; (void)score; }
  virtual void logTx(Packet* packet, int len) { (void)packet; (void)len; }
  virtual void logTxFail(Packet* packet, int len) { (void)packet; (void)len; }
  virtual const char* getLogDateTime() { return ""; }
  virtual float getAirtimeBudgetFactor() const { return 1.0f; }
  virtual int calcRxDelay(float score, uint32_t air_time) const;
  virtual uint32_t getCADFailRetryDelay() const { return 200; }
  virtual uint32_t getCADFailMaxDuration() const { return 4000; }
  virtual int getInterferenceThreshold() const { return 0; }
  virtual bool getCADEnabled() const { return false; }
  virtual int getAGCResetInterval() const { return 0; }
  virtual unsigned long getDutyCycleWindowMs() const { return 3600000; }

  Packet* outbound;
  unsigned long outbound_expiry;
  unsigned long outbound_start;
  unsigned long total_air_time;
  unsigned long rx_air_time;
  unsigned long next_tx_time;
  unsigned long cad_busy_start;
  unsigned long radio_nonrx_start;
  unsigned long next_floor_calib_time;
  unsigned long next_agc_reset_time;
  bool prev_isrecv_mode;
  uint32_t n_sent_flood, n_sent_direct;
  uint32_t n_recv_flood, n_recv_direct;
  unsigned long tx_budget_ms;
  unsigned long last_budget_update;
  unsigned long duty_cycle_window_ms;
  unsigned long due_at;
  bool due_set;
  PacketManager* _mgr;
  Radio* _radio;
  MillisecondClock* _ms;
  uint16_t _err_flags;

  // Parses one received frame into pkt; false when the frame is malformed.
  static bool tryParsePacket(Packet* pkt, const uint8_t* raw, int len);

  void checkRecv();
  void checkSend();
  void processRecvPacket(Packet* pkt);
  void updateTxBudget();
  void noteDue(unsigned long t);

private:
  float budgetDivisor() const;
  unsigned long widenQueueTime(unsigned long now, uint32_t t) const;
};

} // namespace mesh
