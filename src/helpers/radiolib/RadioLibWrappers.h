/*
 * Splits the mesh radio into shared flow and chip detail. The base class owns the counters, the
 * noise-floor round and the receive and send sequence; a subclass must supply the reception test,
 * the live RSSI and the modem settings, and may replace the sleep, scan and gain hooks. begin()
 * has to run first, as it installs the interrupt callback and sets the preamble length.
 */
#pragma once
// The mesh radio over a radio driver library modem: a small receive/transmit
// state machine fed by the modem's DIO1 interrupt, noise-floor calibration,
// channel-busy tests and packet scoring.
#include <CoreServices.h>
#include <PhysicalLayer.h>
#include <Tessra.h>
#include <cstdint>

#define RADIO_STATE_IDLE 0
#define RADIO_STATE_RX 1
#define RADIO_STATE_TX 3
// A separate bit, so it can be added to any state without losing it: receiving with an event
// pending is 0x11.
#define RADIO_EVENT_FLAG 0x10

#define NOISE_FLOOR_SAMPLES 64
#define FLOOR_SAMPLE_MARGIN 13
#define NOISE_FLOOR_MIN (-120)

// Longest expected durations of the two parts of a packet, rounded up to whole milliseconds.
struct PacketMillis {
  uint32_t preambleMillis;
  uint32_t payloadMillis;
};

class RadioLibWrapper : public mesh::Radio {
protected:
  PhysicalLayer* _radio;
  mesh::MainBoard* _board;
  uint32_t n_recv, n_sent, n_recv_errors;
  // A _threshold of 0 turns the RSSI busy test off; otherwise it is the margin above _noise_floor.
  int16_t _noise_floor, _threshold;
  bool _cad_enabled;
  uint16_t _num_floor_samples;
  // Nonzero with a full sample count means an average is still due.
  int32_t _floor_sample_sum;
  bool _sample_refused;
  uint8_t _preamble_sf;

  void idle();
  void startRecv();
  float packetScoreInt(float snr, int sf, int packet_len);
  bool isChannelActive();

public:
  RadioLibWrapper(PhysicalLayer& radio, mesh::MainBoard& board);

  void begin() override;
  int recvRaw(uint8_t* bytes, int sz) override;
  uint32_t getEstAirtimeFor(int len_bytes) override;
  float packetScore(float snr, int packet_len) override;
  bool startSendRaw(const uint8_t* bytes, int len) override;
  bool isSendComplete() override;
  void onSendFinished() override;
  void loop() override;
  int getNoiseFloor() const override { return _noise_floor; }
  void triggerNoiseFloorCalibrate(int threshold) override;
  void setCADEnabled(bool enable) override { _cad_enabled = enable; }
  void resetAGC() override;
  bool isInRecvMode() const override;
  int pollMillis() override;
  bool isReceiving() override;
  float getLastRSSI() const override;
  float getLastSNR() const override;

  // Also gates noise sampling and AGC resets, so an answer stuck at true would stop both.
  virtual bool isReceivingPacket() = 0;
  virtual void doResetAGC();
  virtual void powerOff();
  virtual void setParams(float freq, float bw, uint8_t sf, uint8_t cr) = 0;
  virtual float getCurrentRSSI() = 0;
  virtual uint8_t getSpreadingFactor() const { return 8; }
  virtual int16_t performChannelScan();
  virtual bool setRxBoostedGainMode(bool enable) {
    (void)enable;
    return false;
  }
  virtual bool getRxBoostedGainMode() const { return false; }
  virtual bool configSideDetectors(const uint8_t* sfs, int count, float bandwidth) {
    (void)sfs;
    (void)count;
    (void)bandwidth;
    return false;
  }

  uint32_t getRngSeed();
  void setTxPower(int8_t dbm);
  // Counted in symbols, which double in length with each SF step at a given bandwidth: SF 8 gets
  // 32, SF 9 gets 16.
  static uint16_t preambleLengthForSF(uint8_t sf) { return sf <= 8 ? 32 : 16; }
  void updatePreamble(uint8_t sf);
  PacketMillis calcMaxPacketMillis(uint8_t sf, float bw, uint8_t cr, uint16_t preambleSymbols);

  uint32_t getPacketsRecv() const { return n_recv; }
  uint32_t getPacketsRecvErrors() const { return n_recv_errors; }
  uint32_t getPacketsSent() const { return n_sent; }
  void resetStats() {
    n_recv = 0;
    n_sent = 0;
    n_recv_errors = 0;
  }
};
