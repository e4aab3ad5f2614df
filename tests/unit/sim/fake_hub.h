#pragma once
// A hub on a loopback socket for the station side's tests: it answers the
// station's datagrams as each test has it.
#include "wire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zsim {

// A UDP socket on 127.0.0.1.
struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&addr, sizeof addr);
    socklen_t l = sizeof addr;
    getsockname(fd, (sockaddr*)&addr, &l);
  }
  ~Peer() { close(fd); }
  // The next datagram within `ms`, its length (-1 for none) and sender.
  ssize_t recv(uint8_t* buf, size_t cap, sockaddr_in& from, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    socklen_t fl = sizeof from;
    return recvfrom(fd, buf, cap, 0, (sockaddr*)&from, &fl);
  }
  void send(const sockaddr_in& to, const uint8_t* buf, size_t n) {
    sendto(fd, buf, n, 0, (const sockaddr*)&to, sizeof to);
  }
  int fd;
  sockaddr_in addr{};
};

// Answers each HELLO through `answer` for as long as it lives, and any other
// datagram through `other`; records the versions the HELLOs came in.
class FakeHub {
public:
  using Answer = std::function<void(Peer& hub, uint8_t version, const sockaddr_in& station)>;
  using Other = std::function<void(Peer& hub, const uint8_t* buf, size_t len, const sockaddr_in& station)>;
  explicit FakeHub(Answer a, Other o = nullptr)
      : _answer(std::move(a)), _other(std::move(o)), _th([this] { serve(); }) {}
  ~FakeHub() {
    _stop = true;
    _th.join();
  }
  const sockaddr_in& addr() const { return _peer.addr; }
  Peer& peer() { return _peer; }
  // The HELLOs' versions; a HELLO the station repeated on a slow host counts once.
  std::vector<uint8_t> versions() {
    std::lock_guard<std::mutex> g(_mu);
    std::vector<uint8_t> v = _versions;
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }
  size_t hellos() {
    std::lock_guard<std::mutex> g(_mu);
    return _versions.size();
  }

private:
  void serve() {
    while (!_stop) {
      uint8_t buf[WIRE_MAX];
      sockaddr_in from{};
      ssize_t n = _peer.recv(buf, sizeof buf, from, 20);
      WireHeader h;
      if (n <= 0 || !decodeHeaderAny(buf, (size_t)n, h)) continue;
      if (h.type != WIRE_HELLO) {
        if (_other) _other(_peer, buf, (size_t)n, from);
        continue;
      }
      {
        std::lock_guard<std::mutex> g(_mu);
        _versions.push_back(h.version);
      }
      _answer(_peer, h.version, from);
    }
  }
  Peer _peer;
  Answer _answer;
  Other _other;
  std::mutex _mu;
  std::vector<uint8_t> _versions;
  std::atomic<bool> _stop{false};
  std::thread _th;
};

inline void welcome(Peer& hub, const sockaddr_in& to, uint32_t station, const Welcome& w, uint8_t version) {
  uint8_t buf[WIRE_MAX];
  hub.send(to, buf, encodeWelcome(buf, station, w, version));
}

} // namespace zsim
