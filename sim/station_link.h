#pragma once
// A station's socket to the ether hub: its registration and every datagram
// both ways. One per chip; sends count their failures, so a lost datagram
// does not go unseen.
#include "local_link.h"
#include "station_auth.h"
#include "wire.h"

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zsim {

// "host:port" of the hub; false when either part is unusable.
bool parseEther(const char* ether, sockaddr_in& out);

class StationLink {
public:
  StationLink() = default;
  StationLink(const StationLink&) = delete;
  StationLink& operator=(const StationLink&) = delete;
  ~StationLink();

  // On a keyed ether: every datagram both ways in the run key's envelope. Before open.
  void useKey(const RunKey& key) { _key = std::make_unique<RunKey>(key); }

  // Binds a socket to `bind_addr` (empty: any address; a loopback address
  // for a hub elsewhere: the address this host reaches it from) and registers
  // `station` at `hub`. Version 1 first, and version 2 once the hub refuses
  // it as a virtual-time hub; version 2 alone with `virtual_time`. False when
  // the socket cannot be had or no welcome comes (5 tries, 200 ms apart).
  // Where the hub offers the local transport, the station takes it: every
  // datagram after the WELCOME goes through it instead of the socket.
  bool open(const std::string& bind_addr, const sockaddr_in& hub, uint32_t station, bool virtual_time = false);

  bool virtualTime() const { return _version == WIRE_VERSION_VT; }
  const Welcome& welcome() const { return _welcome; }
  // Readable when the hub has sent something (with the local transport:
  // after woken(), read until receive() finds none).
  int fd() const { return _local ? _local->fd() : _fd; }
  bool local() const { return _local != nullptr; }
  // Before blocking on fd(): false when something came meanwhile.
  bool sleep() { return _local ? _local->sleep() : true; }
  // After fd() was readable.
  void woken() {
    if (_local) _local->woken();
  }

  // Real time: the kernel stamps each datagram as it comes in.
  void stampArrivals();

  // One datagram to the hub. Every failure is counted; the first is also
  // told on standard error, the later ones only when the link closes.
  bool send(const uint8_t* buf, size_t len);
  // Registration and keep-alive, in the version the hub welcomed (on the
  // local transport, a count the hub reads).
  bool sendHello();
  uint64_t sendFailures() const { return _send_failures.load(std::memory_order_relaxed); }
  // Datagrams from the hub's address that failed the keyed checks.
  uint64_t rejected() const { return _auth ? _auth->rejected() : 0; }

  // The next datagram from the hub's address (others are dropped); -1 when
  // none is waiting. With `arrived`: the instant the kernel took it in, on
  // the monotonic clock (now, without a usable stamp).
  ssize_t receive(uint8_t* buf, size_t cap, uint64_t* arrived = nullptr);

private:
  enum class Shake { Welcomed, Refused, Silent };
  Shake handshake(uint8_t version);
  bool sendTo(const uint8_t* buf, size_t len);
  bool unseal(const uint8_t* sealed, ssize_t& r, uint8_t* buf, size_t cap);

  int _fd = -1;
  sockaddr_in _hub{};
  uint32_t _station = 0;
  uint8_t _version = WIRE_VERSION;
  Welcome _welcome;
  std::unique_ptr<LocalLink> _local;
  std::unique_ptr<RunKey> _key;
  std::unique_ptr<StationAuth> _auth;
  std::atomic<uint64_t> _send_failures{0}; // the chip's thread and the caller's both send
};

} // namespace zsim
