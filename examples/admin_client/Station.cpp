#include "Station.h"

#include <idle.h>
#include <target.h>
#include <zorvic_portduino.h>

#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace admin {

void stationJoin(const AdminOptions& o, const mesh::Identity& self) {
  if (!o.ether.empty()) setenv("QUORVEL_ETHER", o.ether.c_str(), 1);
  if (o.station >= 0) {
    setenv("QUORVEL_NODE_ID", std::to_string(o.station).c_str(), 1);
  } else if (!getenv("QUORVEL_NODE_ID") || !*getenv("QUORVEL_NODE_ID")) {
    // Stable per identity and away from the small numbers nodes are given.
    long id = 0x40000000L | ((long)self.pub_key[1] << 16) | ((long)self.pub_key[2] << 8) | self.pub_key[3];
    setenv("QUORVEL_NODE_ID", std::to_string(id).c_str(), 1);
  }
  native_radio_backend_init();
}

void stationRadioUp(const AdminOptions& o) {
  radio_driver.setParams(o.freq, o.bw, o.sf, o.cr);
  radio_driver.setTxPower(o.tx_power);
  radio_driver.setRxBoostedGainMode(o.rx_boosted_gain);
}

void StationPump::turn(unsigned long max_wait_ms) {
  gpioPollInterrupts();
  _mesh.loop();
  // What was just heard is for the session to read before any waiting.
  if (!_mesh.inbox.empty()) return;
  tvask_idle((uint32_t)_mesh.millisUntilDue(max_wait_ms));
}

StdinLines::StdinLines(Pump& pump) : _pump(pump), _tty(isatty(0) != 0) { tvask_watch_fd(0); }

bool StdinLines::next(std::string& line) {
  bool prompted = false;
  for (;;) {
    size_t nl = _buf.find('\n');
    if (nl != std::string::npos) {
      line = _buf.substr(0, nl);
      _buf.erase(0, nl + 1);
      return true;
    }
    if (_eof) {
      if (_buf.empty()) return false;
      line.swap(_buf);
      _buf.clear();
      return true;
    }
    if (_tty && !prompted) {
      fputs("> ", stderr);
      fflush(stderr);
      prompted = true;
    }
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      char chunk[256];
      ssize_t n = read(0, chunk, sizeof(chunk));
      if (n <= 0) _eof = true;
      else _buf.append(chunk, (size_t)n);
      continue;
    }
    // The idle wait watches standard input, so typing ends it at once.
    _pump.turn(5000);
  }
}

} // namespace admin
