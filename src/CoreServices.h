#pragma once
// The services the protocol core is written against: radio, millisecond
// clock, random source, packet pool and seen-packet table. One object of each
// lives for the whole run; none is ever deleted through these bases.
#include <cstddef>
#include <cstdint>

namespace mesh {

class Packet;

class Radio {
public:
  virtual void begin() {}
  // One newly received frame, at most `sz` bytes; 0 or less when none waits.
  virtual int recvRaw(uint8_t* bytes, int sz) = 0;
  virtual uint32_t getEstAirtimeFor(int len_bytes) = 0;
  virtual float packetScore(float snr, int packet_len) = 0;
  virtual bool startSendRaw(const uint8_t* bytes, int len) = 0;
  virtual bool isSendComplete() = 0;
  virtual void onSendFinished() = 0;
  virtual void loop() {}
  virtual int getNoiseFloor() const { return 0; }
  virtual void triggerNoiseFloorCalibrate(int threshold) { (void)threshold; }
  virtual void setCADEnabled(bool enabled) { (void)enabled; }
  virtual void resetAGC() {}
  virtual bool isInRecvMode() const = 0;
  // Milliseconds until loop() must run again; negative when nothing is due.
  virtual int pollMillis() { return -1; }
  virtual bool isReceiving() { return false; }
  virtual float getLastRSSI() const { return 0.0f; }
  virtual float getLastSNR() const { return 0.0f; }
};

class MillisecondClock {
public:
  virtual unsigned long getMillis() = 0;
};

class RNG {
public:
  virtual void random(uint8_t* dest, size_t sz) = 0;

  // A value in [min, max); callers pass max > min.
  uint32_t nextInt(uint32_t min, uint32_t max) {
    uint8_t b[4];
    random(b, sizeof(b));
    uint32_t n = (uint32_t)b[0] | ((uint32_t)b[1] << 8) | ((uint32_t)b[2] << 16) | ((uint32_t)b[3] << 24);
    return min + (n % (max - min));
  }
};

class PacketManager {
public:
  virtual Packet* allocNew() = 0;
  virtual void free(Packet* packet) = 0;
  virtual void queueOutbound(Packet* packet, uint8_t priority, uint32_t scheduled_for) = 0;
  virtual Packet* getNextOutbound(uint32_t now) = 0;
  virtual int getOutboundCount(uint32_t now) const = 0;
  virtual int getOutboundTotal() const = 0;
  virtual int getFreeCount() const = 0;
  virtual Packet* getOutboundByIdx(int i) = 0;
  virtual Packet* removeOutboundByIdx(int i) = 0;
  virtual void queueInbound(Packet* packet, uint32_t scheduled_for) = 0;
  virtual Packet* getNextInbound(uint32_t now) = 0;
  virtual bool getNextOutboundAfter(uint32_t now, uint32_t& at) const { (void)now; (void)at; return false; }
  virtual bool getNextInboundAt(uint32_t& at) const { (void)at; return false; }
};

class MeshTables {
public:
  virtual bool wasSeen(const Packet* packet) = 0;
  virtual void markSeen(const Packet* packet) = 0;
  virtual void clear(const Packet* packet) = 0;
};

} // namespace mesh
