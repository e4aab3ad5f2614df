/*
 * Hands out packets from one array allocated up front and moves pointers to them between three
 * bounded queues. allocNew takes a pointer from unused, queueOutbound or queueInbound holds it
 * until its due time, and the matching getNext call passes it back to the caller, who returns it
 * with free. The queues own no packets; the manager's array does, so no pointer may be used after
 * the manager is destroyed.
 */
#include "StaticPoolPacketManager.h"

namespace {

// For example, t = 5 and now = 0xFFFFFFFB differ by +10, so t is still ahead although its number
// is smaller. This holds while the two times are less than 2^31 apart.
bool isDue(uint32_t t, uint32_t now) { return (int32_t)(t - now) <= 0; }

}  // namespace

PacketQueue::PacketQueue(int max_entries)
    : _size(max_entries > 0 ? max_entries : 0), _num(0) {
  _table = new mesh::Packet*[_size ? _size : 1];
  _pri_table = new uint8_t[_size ? _size : 1];
  _schedule_table = new uint32_t[_size ? _size : 1];
}

PacketQueue::~PacketQueue() {
  delete[] _table;
  delete[] _pri_table;
  delete[] _schedule_table;
}

mesh::Packet* PacketQueue::get(uint32_t now) {
  uint8_t best_pri = 0xFF;
  int best = -1;
  for (int j = 0; j < _num; j++) {
    if (!isDue(_schedule_table[j], now)) continue;
    if (_pri_table[j] < best_pri) {
      best_pri = _pri_table[j];
      best = j;
    }
  }
  if (best < 0) return nullptr;
  return removeByIdx(best);
}

bool PacketQueue::add(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  // On false nothing is stored and the packet stays the caller's to deal with.
  if (_num >= _size) return false;
  _table[_num] = packet;
  _pri_table[_num] = priority;
  _schedule_table[_num] = scheduled_for;
  _num++;
  return true;
}

int PacketQueue::countBefore(uint32_t now) const {
  // isDue would not give this result: a time of 5 against 0xFFFFFFFF differs by +6 and would count
  // as not yet due.
  if (now == 0xFFFFFFFF) return _num;
  int n = 0;
  for (int j = 0; j < _num; j++) {
    if (isDue(_schedule_table[j], now)) n++;
  }
  return n;
}

bool PacketQueue::earliestAfter(uint32_t now, bool any, uint32_t& at) const {
  bool found = false;
  uint32_t best = 0;
  for (int j = 0; j < _num; j++) {
    uint32_t t = _schedule_table[j];
    if (!any && isDue(t, now)) continue;
    // best means nothing until found is set, so the first candidate is taken without comparing.
    if (!found || (int32_t)(t - best) < 0) {
      best = t;
      found = true;
    }
  }
  // The caller's value is left untouched when no entry qualifies.
  if (found) at = best;
  return found;
}

mesh::Packet* PacketQueue::itemAt(int i) const {
  if (i < 0 || i >= _num) return nullptr;
  return _table[i];
}

mesh::Packet* PacketQueue::removeByIdx(int i) {
  if (i < 0 || i >= _num) return nullptr;
  mesh::Packet* p = _table[i];
  // Shifting the tail down, rather than moving the last entry into the gap, keeps the entries in
  // queued order, which get relies on to break ties.
  for (int j = i + 1; j < _num; j++) {
    _table[j - 1] = _table[j];
    _pri_table[j - 1] = _pri_table[j];
    _schedule_table[j - 1] = _schedule_table[j];
  }
  _num--;
  return p;
}

StaticPoolPacketManager::StaticPoolPacketManager(int pool_size)
    : unused(pool_size), send_queue(pool_size), rx_queue(pool_size) {
  int n = pool_size > 0 ? pool_size : 0;
  _pool = new mesh::Packet[n ? n : 1];
  // unused has as many places as the pool has packets, so each one fits.
  for (int i = 0; i < n; i++) unused.add(&_pool[i], 0, 0);
}

StaticPoolPacketManager::~StaticPoolPacketManager() { delete[] _pool; }

// free appends at the end, so index 0 is the packet that has been free longest. Its old contents
// are not cleared here; null means the pool is used up.
mesh::Packet* StaticPoolPacketManager::allocNew() { return unused.removeByIdx(0); }

// A null packet (a caller passing on a failed allocNew) must not enter a queue,
// where it would stand for a free packet that does not exist.
void StaticPoolPacketManager::free(mesh::Packet* packet) {
  if (packet) unused.add(packet, 0, 0);
}

void StaticPoolPacketManager::queueOutbound(mesh::Packet* packet, uint8_t priority, uint32_t scheduled_for) {
  // A packet that finds the queue full goes back to the pool, so the caller has given it up either
  // way and must not touch it afterwards.
  if (packet && !send_queue.add(packet, priority, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextOutbound(uint32_t now) { return send_queue.get(now); }

int StaticPoolPacketManager::getOutboundCount(uint32_t now) const { return send_queue.countBefore(now); }

int StaticPoolPacketManager::getOutboundTotal() const { return send_queue.count(); }

int StaticPoolPacketManager::getFreeCount() const { return unused.count(); }

mesh::Packet* StaticPoolPacketManager::getOutboundByIdx(int i) { return send_queue.itemAt(i); }

mesh::Packet* StaticPoolPacketManager::removeOutboundByIdx(int i) { return send_queue.removeByIdx(i); }

void StaticPoolPacketManager::queueInbound(mesh::Packet* packet, uint32_t scheduled_for) {
  if (packet && !rx_queue.add(packet, 0, scheduled_for)) free(packet);
}

mesh::Packet* StaticPoolPacketManager::getNextInbound(uint32_t now) { return rx_queue.get(now); }

bool StaticPoolPacketManager::getNextOutboundAfter(uint32_t now, uint32_t& at) const {
  return send_queue.earliestAfter(now, false, at);
}

// With any set, now is not looked at and the 0 has no effect; overdue entries count too.
bool StaticPoolPacketManager::getNextInboundAt(uint32_t& at) const { return rx_queue.earliestAfter(0, true, at); }
