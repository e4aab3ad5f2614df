/*
 * Joins the UDP socket, the local transport and the hub core in one loop. Each round waits, feeds
 * what the socket received to the core, then syncs the trace, beats and ticks even when nothing
 * arrived, so timed work goes on without traffic.
 */
#include "ether_hub.h"

#include "host_clock.h"

#include <unistd.h>

#include <cstdlib>
#include <random>

namespace zsim {

EtherHub::EtherHub() : _sock(_c), _local(_sock, _c), _core(_local, _c, std::random_device{}()) {}

bool EtherHub::open(const Options& opts, std::string& err) {
  // Started once bound: a start that fails leaves nothing in the trace.
  if (!_sock.open(opts.bind, opts.port, err) || !_local.open(err)) return false;
  if (opts.virtual_time && opts.local != "off") {
    std::string path = opts.local;
    if (path.empty() && !opts.port_file.empty()) path = opts.port_file + ".sock";
    // A path longer than LOCAL_PATH_MAX also falls back to the temporary directory; the process id
    // keeps hubs there apart.
    if (path.empty() || path.size() > LOCAL_PATH_MAX) {
      const char* tmp = getenv("TMPDIR");
      path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvic-ether-" + std::to_string(getpid()) + ".sock";
    }
    if (!_local.listen(path, err)) return false;
    _core.setLocalOffer(&_local);
  }
  if (opts.keyed) {
    _auth = std::make_unique<HubAuth>(opts.key, _c);
    _core.setAuth(_auth.get());
  }
  _use_latency = opts.virtual_time && opts.speed <= 0 && opts.cpu_latency;
  _core.start(opts);
  return true;
}

void EtherHub::run(const std::atomic<bool>& stop) {
  while (!stop.load()) serveOnce(1000);
}

void EtherHub::serveOnce(int timeout_ms) {
  // The wait is also cut to the time a held latency request is due back.
  if (_local.wait(_latency.waitMs(_core.waitMs(timeout_ms), monoUs()), _core)) {
    for (;;) {
      int n = _sock.receive();
      for (int i = 0; i < n; i++) _core.datagram(_sock.data(i), _sock.length(i), _sock.from(i));
      _local.flush();
      // A full batch may have left more waiting, so only a short one ends the loop.
      if (n < HubSocket::RX_BATCH) break;
    }
  }
  _core.syncTrace();
  _local.beat(_core);
  _core.tick();
  if (_use_latency && _latency.update(_c.steps, monoUs())) _c.cpu_latency_holds++;
}

} // namespace zsim
