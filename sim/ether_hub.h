#pragma once
// The ether hub, its socket side: stations register over UDP, every
// transmission is forwarded to the stations that hear it with the figures the
// link model gives (docs/ETHER.md).
#include "link_model.h"
#include "wire.h"

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zsim {

class EtherHub {
public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 0;
    bool control_any = false; // accept control datagrams from non-loopback senders
    uint16_t keepalive_ms = 1000; // stations repeat HELLO this often; five missed and they are forgotten
  };

  EtherHub();
  ~EtherHub();
  bool open(const Options& opts, std::string& err);
  uint16_t port() const { return _port; }
  int fd() const { return _fd; }
  // Runs the commands of a topology file (same language as the control interface).
  bool loadTopology(const std::string& path, std::string& err);
  void setTrace(FILE* f) { _trace = f; }
  // Serves datagrams until `stop` turns true.
  void run(const std::atomic<bool>& stop);
  // Waits at most `timeout_ms` (-1: no limit) and serves what arrived.
  void serveOnce(int timeout_ms);
  // One control command; the reply text ends with "ok\n" or is "error: ...\n".
  std::string control(const std::string& line);
  uint64_t transmissions() const { return _c.tx; }
  uint64_t deliveries() const { return _c.deliveries; }

private:
  struct Station {
    sockaddr_in addr{};
    uint64_t last_seen = 0;
  };

  void handle(const uint8_t* buf, size_t len, const sockaddr_in& from);
  void onHello(uint32_t id, const sockaddr_in& from);
  void onTx(uint32_t id, const TxFrame& f);
  void onOutcome(uint32_t id, const OutcomeReport& o);
  bool registeredAs(uint32_t id, const sockaddr_in& from) const;
  void queue(const uint8_t* buf, size_t len, const sockaddr_in& to);
  void flush();
  void expire(uint64_t now);
  void traceOutcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr);

  int _fd = -1;
  uint16_t _port = 0;
  bool _control_any = false;
  FILE* _trace = nullptr;
  std::mt19937_64 _rng;

  std::unordered_map<uint32_t, Station> _stations;
  LinkModel _model;
  uint16_t _keepalive_ms = 1000;
  uint64_t _next_expire = 0;

  uint32_t _tx_counter = 0;
  static constexpr size_t TX_RING = 4096;
  std::array<std::pair<uint32_t, uint32_t>, TX_RING> _tx_from{}; // tx id -> sender

  // outgoing batch
  static constexpr size_t BATCH = 256;
  std::vector<std::array<uint8_t, WIRE_MAX>> _out_buf;
  std::vector<sockaddr_in> _out_addr;
  std::vector<size_t> _out_len;
  size_t _out_n = 0;

  struct Counters {
    uint64_t datagrams = 0, malformed = 0, unregistered = 0, control = 0, control_refused = 0;
    uint64_t hellos = 0, registered = 0, moved = 0, forgotten = 0, tx = 0, deliveries = 0, send_errors = 0;
    uint64_t outcome[OUTCOME_COUNT] = {};
  } _c;
};

} // namespace zsim
