#pragma once
// The ether hub, its socket side: stations register over UDP, every
// transmission is forwarded to the stations that hear it with the figures the
// link model gives (docs/ETHER.md).
#include "link_model.h"
#include "vclock.h"
#include "wire.h"

#include <netinet/in.h>

#include <array>
#include <map>
#include <memory>
#include <set>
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
    // Virtual time (wire protocol 2): the hub is the mesh's clock.
    bool virtual_time = false;
    uint64_t seed = 0;
    double speed = 0; // 0: as fast as possible
    uint32_t expect = 1;
    uint64_t lookahead_us = VirtualClock::DEFAULT_LOOKAHEAD_US;
    uint64_t epoch = 1767225600; // node clock at instant 0: 2026-01-01 00:00:00 UTC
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
  // Writes out the trace lines of virtual time held back, those before `before` (all by default).
  void flushTrace(uint64_t before = UINT64_MAX);

private:
  struct Station {
    sockaddr_in addr{};
    uint64_t last_seen = 0;
    // Virtual time: the last report lagged only behind what the hub sent (and
    // where), and when the hub last sent the station a sequenced datagram (real µs).
    bool lagging = false;
    uint32_t lagging_down = 0;
    uint64_t last_down = 0;
  };

  void handle(const uint8_t* buf, size_t len, const sockaddr_in& from);
  void onHello(uint32_t id, const sockaddr_in& from);
  void onTx(uint32_t id, const TxFrame& f);
  // A TX datagram whose modulation the hub can put on the air, with the hub's own time on air.
  static bool decodeAired(const uint8_t* buf, size_t len, TxFrame& f);
  Welcome welcome() const; // the noise floor and keep-alive every WELCOME carries
  // Counts a transmission, gives it its id and traces it; returns the id.
  uint32_t onAir(uint32_t sender, const TxFrame& f);
  void onOutcome(uint32_t id, const OutcomeReport& o);
  bool fromRegistered(uint32_t id, const sockaddr_in& from); // counts the refusals
  void heardVt(uint32_t id, uint64_t real);
  void queue(const uint8_t* buf, size_t len, const sockaddr_in& to);
  void flush();
  void expire(uint64_t now);
  void traceOutcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi, double snr);
  void traceLine(uint32_t station, uint32_t tx_id, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

  // virtual time
  void handleVt(const WireHeader& h, const uint8_t* buf, size_t len, const sockaddr_in& from);
  void onIdle(uint32_t id, const IdleReport& r, const sockaddr_in& from);
  void sendDown(uint32_t id, const uint8_t* buf, size_t len); // sequenced: kept for resends
  void pump();
  void deliver(const VirtualClock::Frame& f);
  void dropSilent(uint64_t now);
  std::string clockControl(const std::vector<std::string>& w, bool& mine);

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

  bool _vt = false;
  uint64_t _seed = 0, _epoch = 0;
  std::unique_ptr<VirtualClock> _clock;
  int _pace_ms = -1; // poll limit while pacing
  static constexpr size_t RESEND = 64;
  struct Sent {
    std::array<std::array<uint8_t, WIRE_MAX>, RESEND> buf;
    std::array<uint16_t, RESEND> len{};
  };
  std::unordered_map<uint32_t, std::unique_ptr<Sent>> _sent; // per station, by down-sequence
  struct Pending {
    TxFrame f;
    uint32_t sender = 0;
    std::array<uint8_t, 256> data;
  };
  std::vector<Pending> _pending; // TX waiting for their instant to close
  std::set<uint32_t> _refused_ids; // reported already
  // Refused version-1 HELLOs: reported unless the station comes back in version 2 soon.
  std::map<uint32_t, std::pair<uint64_t, sockaddr_in>> _refused_pending;
  void reportRefused(uint64_t now);
  // Trace lines of virtual time, written in order of (instant, station, transmission) when the clock moves.
  struct TraceLine {
    uint64_t vt;
    uint32_t station, tx_id, n;
    std::string text;
    bool operator<(const TraceLine& o) const;
  };
  std::vector<TraceLine> _lines;
  uint32_t _line_n = 0;
  uint64_t _line_vt = UINT64_MAX; // instant of the lines traced now; the clock's when unset

  struct Counters {
    uint64_t datagrams = 0, malformed = 0, unregistered = 0, control = 0, control_refused = 0;
    uint64_t hellos = 0, registered = 0, moved = 0, forgotten = 0, tx = 0, deliveries = 0, send_errors = 0;
    uint64_t outcome[OUTCOME_COUNT] = {};
    uint64_t refused = 0, dropped = 0, grants = 0, steps = 0, resends = 0;
  } _c;
};

} // namespace zsim
