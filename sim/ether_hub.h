#pragma once
// The ether hub on its UDP socket: stations register over UDP, every
// transmission is forwarded to the stations that hear it with the figures the
// link model gives (docs/ETHER.md). The work is HubCore's; this waits for
// datagrams and hands them over.
#include "cpu_latency.h"
#include "hub_core.h"
#include "hub_socket.h"
#include "local_transport.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zsim {

class EtherHub {
public:
  struct Options : HubCore::Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 0;
    // Virtual time: the local transport's Unix socket; empty: beside
    // `port_file`, or in the temporary directory; "off": UDP only.
    std::string local;
    std::string port_file;
    bool keyed = false; // with `key`, every datagram is checked and sealed
    RunKey key;
    // Virtual time at speed max: hold a CpuLatency request while steps flow.
    bool cpu_latency = true;
  };

  EtherHub();
  bool open(const Options& opts, std::string& err);
  uint16_t port() const { return _sock.port(); }
  // The local transport's socket ("" when off).
  const std::string& localPath() const { return _local.path(); }
  int fd() const { return _sock.fd(); }
  // Runs the commands of a topology file (same language as the control interface).
  bool loadTopology(const std::string& path, std::string& err) { return _core.loadTopology(path, err); }
  void setTrace(FILE* f) { _core.setTrace(f); }
  // Serves datagrams until `stop` turns true.
  void run(const std::atomic<bool>& stop);
  // Waits at most `timeout_ms` (-1: no limit) and serves what arrived.
  void serveOnce(int timeout_ms);
  // One control command; the reply text ends with "ok\n" or is "error: ...\n".
  std::string control(const std::string& line) { return _core.control(line); }
  uint64_t transmissions() const { return _core.counters().tx; }
  uint64_t deliveries() const { return _core.counters().deliveries; }
  // Writes out the trace lines of virtual time held back, those before `before` (all by default).
  void flushTrace(uint64_t before = UINT64_MAX) { _core.flushTrace(before); }

private:
  HubCounters _c;
  HubSocket _sock;
  LocalTransport _local;
  HubCore _core;
  std::unique_ptr<HubAuth> _auth;
  CpuLatency _latency;
  bool _use_latency = false;
};

} // namespace zsim
