#pragma once
// The hub's UDP socket: bound once, read in batches with recvmmsg, written in
// batches with sendmmsg.
#include "ether_auth.h"
#include "hub_counters.h"
#include "outbox.h"
#include "wire.h"

#include <netinet/in.h>

#include <array>
#include <string>
#include <vector>

namespace zsim {

class HubSocket : public Outbox {
public:
  static constexpr int RX_BATCH = 64;
  static constexpr size_t TX_BATCH = 256;

  explicit HubSocket(HubCounters& c);
  ~HubSocket() override;
  HubSocket(const HubSocket&) = delete;
  HubSocket& operator=(const HubSocket&) = delete;

  bool open(const std::string& bind_addr, uint16_t port, std::string& err);
  int fd() const { return _fd; }
  uint16_t port() const { return _port; }

  // Reads up to RX_BATCH waiting datagrams; returns how many (0 when none).
  int receive();
  const uint8_t* data(int i) const { return _in[i].data(); }
  // More than AUTH_MAX for a datagram longer than any of the wire's, sealed or not.
  size_t length(int i) const { return _in_len[i]; }
  const sockaddr_in& from(int i) const { return _in_from[i]; }

  void send(const uint8_t* buf, size_t len, const sockaddr_in& to) override;
  void flush() override;
  void reply(const char* text, size_t len, const sockaddr_in& to) override;

private:
  HubCounters& _c;
  int _fd = -1;
  uint16_t _port = 0;

  // One byte more than a sealed datagram, so a longer one shows.
  std::vector<std::array<uint8_t, AUTH_MAX + 1>> _in;
  std::vector<size_t> _in_len;
  std::vector<sockaddr_in> _in_from;

  std::vector<std::array<uint8_t, AUTH_MAX>> _out;
  std::vector<sockaddr_in> _out_addr;
  std::vector<size_t> _out_len;
  size_t _out_n = 0;
};

} // namespace zsim
