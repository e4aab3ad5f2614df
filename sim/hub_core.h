#pragma once
// The hub without its socket: each datagram to the piece that handles it,
// one path for both clocks, and the timers (forgetting silent stations, the
// virtual clock's steps). Sends through an Outbox and reads a replaceable
// monotonic clock, so it runs in process with a fake of each.
#include "fan_out.h"
#include "hub_auth.h"
#include "hub_control.h"
#include "hub_counters.h"
#include "hub_registry.h"
#include "hub_trace.h"
#include "hub_vtime.h"
#include "link_model.h"
#include "local_offer.h"
#include "outbox.h"
#include "vclock.h"
#include "wire.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace zsim {

class HubCore {
public:
  using MonoClock = uint64_t (*)();
  struct Options {
    bool control_any = false;     // accept control datagrams from non-loopback senders
    uint16_t keepalive_ms = 1000; // stations repeat HELLO this often; five missed and they are forgotten
    bool trace_full = false;      // trace every verdict of the hub, no_link and far below sensitivity too
    // Virtual time (wire protocol 2): the hub is the mesh's clock.
    bool virtual_time = false;
    uint64_t seed = 0;
    double speed = 0; // 0: as fast as possible
    uint32_t expect = 1;
    uint64_t lookahead_us = VirtualClock::DEFAULT_LOOKAHEAD_US;
    bool run_ahead = true;
    uint64_t epoch = 1767225600; // node clock at instant 0: 2026-01-01 00:00:00 UTC
  };

  // `mono` and `wall` default to the host's clocks; `rng_seed` seeds real time's loss draws.
  HubCore(Outbox& out, HubCounters& c, uint64_t rng_seed, MonoClock mono = nullptr,
          HubTrace::WallClock wall = nullptr);

  // Before the first datagram; topology and trace may come before it (the
  // trace's format event is written here).
  void start(const Options& o);
  // A keyed hub: every datagram passes `auth` first, and leaves sealed by it.
  void setAuth(HubAuth* auth);
  bool loadTopology(const std::string& path, std::string& err) { return _control.loadTopology(path, err); }
  void setTrace(FILE* f) { _trace.setFile(f); }
  // Who offers the local transport to stations that ask for it (none: UDP only).
  void setLocalOffer(LocalOffer* o) { _local = o; }
  std::string control(const std::string& line) { return _control.command(line); }

  // One datagram as it arrived (`len` above WIRE_MAX: it was longer than any
  // of the wire's). `private_channel`: it came on a channel only this user's
  // processes reach, unsealed even on a keyed hub.
  void datagram(const uint8_t* buf, size_t len, const sockaddr_in& from, bool private_channel = false);
  // After a batch of datagrams: real time's trace lines reach the file.
  void syncTrace() { _trace.sync(); }
  // How long the hub may wait for datagrams, at most `timeout_ms` (-1: no limit).
  int waitMs(int timeout_ms) const;
  // The timers: silent stations, and the virtual clock as far as it goes.
  void tick();
  // Writes out the trace lines of virtual time held back, those before `before` (all by default).
  void flushTrace(uint64_t before = UINT64_MAX) { _trace.flush(before); }

  const HubCounters& counters() const { return _c; }

  // For a transport that carries datagrams by other means than UDP: whether
  // `id` is registered at `at`, and a sign of life of it.
  bool knows(uint32_t id, const sockaddr_in& at) const;
  void alive(uint32_t id) { heard(id); }

private:
  void onHello(const WireHeader& h, const Hello& body, const sockaddr_in& from);
  void heard(uint32_t id);
  void onControl(const uint8_t* buf, size_t len, const sockaddr_in& from);
  Welcome welcome() const; // the noise floor and keep-alive every WELCOME carries

  SealingOutbox _out;
  HubCounters& _c;
  MonoClock _mono;
  LinkModel _model;
  StationRegistry _reg;
  HubTrace _trace;
  FanOut _air;
  RealTimeDelivery _real_time;
  HubControl _control;
  std::unique_ptr<VirtualTime> _vt;
  LocalOffer* _local = nullptr;
  HubAuth* _auth = nullptr;
  bool _control_any = false;
  uint16_t _keepalive_ms = 1000;
  uint64_t _next_expire = 0;
  int _pace_ms = -1; // poll limit while the virtual clock paces
};

} // namespace zsim
