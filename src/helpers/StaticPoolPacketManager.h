#pragma once
// The fixed packet pool with its send queue and receive-hold queue.
#include <cstdint>

#include "CoreServices.h"
#include "Packet.h"

// Bounded list of packets, each with a priority (lower goes first) and a due
// time compared by signed 32-bit difference, so order survives the clock wrap.
class PacketQueue {
  mesh::Packet** _table;
  uint8_t* _pri_table;
  uint32_t* _schedule_table;
  int _size;
  int _num;

public:
  explicit PacketQueue(int max_entries);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // Removes the due entry with the lowest priority value (first queued among
  // equals); null when none is due.
  mesh::Packet* get(uint32_t now);
  bool add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for);
  int count() const { return _num; }
  // Due entries at now; now = 0xFFFFFFFF counts all of them.
  int countBefore(uint32_t now) const;
  // Earliest time among entries not yet due at now (all entries when any).
  bool earliestAfter(uint32_t now, bool any, uint32_t& at) const;
  mesh::Packet* itemAt(int i) const;
  mesh::Packet* removeByIdx(int i);
};

class StaticPoolPacketManager : public mesh::PacketManager {
protected:
  PacketQueue unused, send_queue, rx_queue;

public:
  explicit StaticPoolPacketManager(int pool_size);
  ~StaticPoolPacketManager();
  StaticPoolPacketManager(const StaticPoolPacketManager&) = delete;
  StaticPoolPacketManager& operator=(const StaticPoolPacketManager&) = delete;

  mesh::Packet* allocNew() override;
  void free(mesh::Packet* packet) override;
  void queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) override;
  mesh::Packet* getNextOutbound(uint32_t now) override;
  int getOutboundCount(uint32_t now) const override;
  int getOutboundTotal() const override;
  int getFreeCount() const override;
  mesh::Packet* getOutboundByIdx(int i) override;
  mesh::Packet* removeOutboundByIdx(int i) override;
  void queueInbound(mesh::Packet* packet, uint32_t scheduled_for) override;
  mesh::Packet* getNextInbound(uint32_t now) override;
  bool getNextOutboundAfter(uint32_t now, uint32_t& at) const override;
  bool getNextInboundAt(uint32_t& at) const override;

private:
  mesh::Packet* _pool;
};
