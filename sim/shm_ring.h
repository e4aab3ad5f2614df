#pragma once
// A single-producer, single-consumer ring of datagrams in memory two
// processes share (the local transport, docs/ETHER.md). Records are a u32
// length and the bytes, 4-aligned; one that does not fit before the end
// leaves a skip mark and starts again at the beginning. The consumer's flag
// says it sleeps, so the producer makes a system call to wake it only then.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zsim {

struct RingHeader {
  alignas(64) std::atomic<uint32_t> head{0}; // bytes written, the producer's
  alignas(64) std::atomic<uint32_t> tail{0}; // bytes read, the consumer's
  alignas(64) std::atomic<uint32_t> waiting{0}; // the consumer sleeps, or is about to
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the ring is shared between processes");

class ShmRing {
public:
  static constexpr uint32_t SKIP = 0xFFFFFFFFu;

  ShmRing() = default;
  // `cap`: a power of two, of the bytes at `data`.
  ShmRing(RingHeader* h, uint8_t* data, uint32_t cap) : _h(h), _data(data), _cap(cap) {}

  // False when the ring is full (the datagram is lost, as on UDP).
  bool push(const uint8_t* buf, size_t len) {
    uint32_t head = _h->head.load(std::memory_order_relaxed);
    uint32_t tail = _h->tail.load(std::memory_order_acquire);
    uint32_t pos = head & (_cap - 1);
    uint32_t need = 4 + pad(len);
    uint32_t skip = _cap - pos < need ? _cap - pos : 0;
    if (need > _cap || (head - tail) + skip + need > _cap) return false;
    if (skip) {
      word(pos, SKIP);
      head += skip;
      pos = 0;
    }
    word(pos, (uint32_t)len);
    memcpy(_data + pos + 4, buf, len);
    // seq_cst, with the flag's store and load below: the reader going to
    // sleep sees this datagram, or the writer sees its flag.
    _h->head.store(head + need, std::memory_order_seq_cst);
    return true;
  }

  // The next datagram into `buf` (`cap` bytes); -1 when the ring is empty,
  // -2 when it is longer than `cap` (it is dropped).
  long pop(uint8_t* buf, size_t cap) {
    uint32_t tail = _h->tail.load(std::memory_order_relaxed);
    uint32_t head = _h->head.load(std::memory_order_acquire);
    if (tail == head) return -1;
    uint32_t pos = tail & (_cap - 1);
    uint32_t len = word(pos);
    if (len == SKIP && pos != 0) {
      tail += _cap - pos;
      pos = 0;
      len = word(0);
    }
    // The other side may write anything: a record that does not fit empties the ring.
    if (len == SKIP || pos + 4 + pad(len) > _cap || head - tail < 4 + pad(len)) {
      _h->tail.store(head, std::memory_order_release);
      return -2;
    }
    long r = len <= cap ? (long)len : -2;
    if (r >= 0) memcpy(buf, _data + pos + 4, len);
    _h->tail.store(tail + 4 + pad(len), std::memory_order_release);
    return r;
  }

  bool empty() const {
    return _h->tail.load(std::memory_order_relaxed) == _h->head.load(std::memory_order_acquire);
  }

  // The producer, after its pushes: whether it must wake the consumer (the
  // flag is cleared: one wake per sleep).
  bool wakeNeeded() {
    return _h->waiting.load(std::memory_order_seq_cst) && _h->waiting.exchange(0, std::memory_order_acq_rel);
  }
  // The consumer, before it sleeps: true when it may, false when a datagram
  // came in the meantime (it reads that instead).
  bool sleep() {
    _h->waiting.store(1, std::memory_order_seq_cst);
    if (_h->tail.load(std::memory_order_relaxed) == _h->head.load(std::memory_order_seq_cst)) return true;
    _h->waiting.store(0, std::memory_order_relaxed);
    return false;
  }

private:
  static uint32_t pad(size_t len) { return (uint32_t)((len + 3) & ~(size_t)3); }
  void word(uint32_t pos, uint32_t v) { memcpy(_data + pos, &v, 4); }
  uint32_t word(uint32_t pos) const {
    uint32_t v;
    memcpy(&v, _data + pos, 4);
    return v;
  }

  RingHeader* _h = nullptr;
  uint8_t* _data = nullptr;
  uint32_t _cap = 0;
};

} // namespace zsim
