#include "ether_hub.h"

#include <poll.h>

#include <random>

namespace zsim {

EtherHub::EtherHub() : _sock(_c), _core(_sock, _c, std::random_device{}()) {}

bool EtherHub::open(const Options& opts, std::string& err) {
  // Started once bound: a start that fails leaves nothing in the trace.
  if (!_sock.open(opts.bind, opts.port, err)) return false;
  if (opts.keyed) {
    _auth = std::make_unique<HubAuth>(opts.key, _c);
    _core.setAuth(_auth.get());
  }
  _core.start(opts);
  return true;
}

void EtherHub::run(const std::atomic<bool>& stop) {
  while (!stop.load()) serveOnce(1000);
}

void EtherHub::serveOnce(int timeout_ms) {
  pollfd p{_sock.fd(), POLLIN, 0};
  if (poll(&p, 1, _core.waitMs(timeout_ms)) > 0) {
    for (;;) {
      int n = _sock.receive();
      for (int i = 0; i < n; i++) _core.datagram(_sock.data(i), _sock.length(i), _sock.from(i));
      _sock.flush();
      if (n < HubSocket::RX_BATCH) break;
    }
    _core.syncTrace();
  }
  _core.tick();
}

} // namespace zsim
