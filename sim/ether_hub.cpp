#include "ether_hub.h"

#include "lora.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zsim {

namespace {

constexpr int RX_BATCH = 64;

uint64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

double wallSeconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

bool parseU32(const std::string& s, uint32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  if (*end || x > 0xFFFFFFFFull || s[0] == '-') return false;
  v = (uint32_t)x;
  return true;
}

bool parseNum(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = strtod(s.c_str(), &end);
  return !*end && std::isfinite(v);
}

int16_t deci(double v) { return (int16_t)std::lround(std::fmax(-3276.0, std::fmin(3276.0, v)) * 10); }

} // namespace

EtherHub::EtherHub() : _rng(std::random_device{}()) {
  _out_buf.resize(BATCH);
  _out_addr.resize(BATCH);
  _out_len.resize(BATCH);
}

EtherHub::~EtherHub() {
  if (_fd >= 0) close(_fd);
}

bool EtherHub::open(const Options& opts, std::string& err) {
  _control_any = opts.control_any;
  _keepalive_ms = opts.keepalive_ms ? opts.keepalive_ms : 1000;
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_fd < 0) {
    err = strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int sz = 8 << 20;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(opts.port);
  if (inet_pton(AF_INET, opts.bind.c_str(), &a.sin_addr) != 1) {
    err = "bad bind address " + opts.bind;
    return false;
  }
  if (bind(_fd, (sockaddr*)&a, sizeof a) != 0) {
    err = std::string("bind: ") + strerror(errno);
    return false;
  }
  socklen_t l = sizeof a;
  getsockname(_fd, (sockaddr*)&a, &l);
  _port = ntohs(a.sin_port);
  return true;
}

bool EtherHub::loadTopology(const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string reply = control(line);
    if (reply.rfind("error", 0) == 0) {
      err = path + ":" + std::to_string(n) + ": " + reply.substr(0, reply.size() - 1);
      return false;
    }
  }
  return true;
}

void EtherHub::run(const std::atomic<bool>& stop) {
  while (!stop.load()) serveOnce(1000);
}

void EtherHub::serveOnce(int timeout_ms) {
  pollfd p{_fd, POLLIN, 0};
  if (!_stations.empty()) {
    int64_t until = (int64_t)(_next_expire - monoUs()) / 1000;
    if (until < 0) until = 0;
    if (timeout_ms < 0 || until < timeout_ms) timeout_ms = (int)until + 1;
  }
  int r = poll(&p, 1, timeout_ms);
  if (r > 0) {
    static thread_local std::array<std::array<uint8_t, WIRE_MAX + 1>, RX_BATCH> bufs;
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    sockaddr_in from[RX_BATCH];
    for (;;) {
      for (int i = 0; i < RX_BATCH; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = recvmmsg(_fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; i++) {
        _c.datagrams++;
        if (msgs[i].msg_len > WIRE_MAX || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) {
          _c.malformed++;
          continue;
        }
        handle(bufs[i].data(), msgs[i].msg_len, from[i]);
      }
      flush();
      if (n < RX_BATCH) break;
    }
    if (_trace) fflush(_trace);
  }
  uint64_t now = monoUs();
  if (now >= _next_expire) expire(now);
}

void EtherHub::expire(uint64_t now) {
  uint64_t forget = (uint64_t)_keepalive_ms * 5000u;
  for (auto it = _stations.begin(); it != _stations.end();) {
    if (now - it->second.last_seen > forget) {
      _c.forgotten++;
      it = _stations.erase(it);
    } else {
      ++it;
    }
  }
  _next_expire = now + (uint64_t)_keepalive_ms * 1000u;
}

bool EtherHub::registeredAs(uint32_t id, const sockaddr_in& from) const {
  auto it = _stations.find(id);
  return it != _stations.end() && it->second.addr.sin_addr.s_addr == from.sin_addr.s_addr &&
         it->second.addr.sin_port == from.sin_port;
}

void EtherHub::handle(const uint8_t* buf, size_t len, const sockaddr_in& from) {
  WireHeader h;
  if (!decodeHeader(buf, len, h)) {
    if (len > 0 && buf[0] != WIRE_MAGIC0 && buf[0] >= 0x20 && buf[0] < 0x7F) {
      bool loopback = (ntohl(from.sin_addr.s_addr) >> 24) == 127;
      if (!loopback && !_control_any) {
        _c.control_refused++;
        return;
      }
      _c.control++;
      std::string reply = control(std::string((const char*)buf, len));
      if (reply.size() > 65000) reply.resize(65000);
      sendto(_fd, reply.data(), reply.size(), 0, (const sockaddr*)&from, sizeof from);
      return;
    }
    _c.malformed++;
    return;
  }
  switch (h.type) {
  case WIRE_HELLO:
    if (len != WIRE_HEADER) break;
    onHello(h.station, from);
    return;
  case WIRE_TX: {
    TxFrame f;
    if (!decodeTx(buf, len, f)) break;
    double bw = bandwidthFromRoundedHz(f.mod.bw_hz);
    if (bw == 0) break;
    if (!registeredAs(h.station, from)) {
      _c.unregistered++;
      return;
    }
    // The air time is the hub's own figure, not the sender's word.
    f.mod.airtime_us = timeOnAirMicros(f.mod.sf, bw, (uint8_t)(f.mod.cr - 4), f.mod.flags & MOD_LDRO,
                                       f.mod.flags & MOD_IMPLICIT, f.mod.flags & MOD_CRC, f.mod.preamble, f.len);
    _stations[h.station].last_seen = monoUs();
    onTx(h.station, f);
    return;
  }
  case WIRE_OUTCOME: {
    OutcomeReport o;
    if (!decodeOutcome(buf, len, o)) break;
    if (!registeredAs(h.station, from)) {
      _c.unregistered++;
      return;
    }
    onOutcome(h.station, o);
    return;
  }
  default:
    break;
  }
  _c.malformed++;
}

void EtherHub::onHello(uint32_t id, const sockaddr_in& from) {
  _c.hellos++;
  auto it = _stations.find(id);
  if (it == _stations.end()) {
    _c.registered++;
    if (_stations.empty()) _next_expire = monoUs() + (uint64_t)_keepalive_ms * 1000u;
  }
  Station& s = _stations[id];
  if (it != _stations.end() && (s.addr.sin_addr.s_addr != from.sin_addr.s_addr || s.addr.sin_port != from.sin_port))
    _c.moved++; // a restarted node, or two nodes sharing one id
  s.addr = from;
  s.last_seen = monoUs();
  Welcome w;
  w.noise_floor_dd = _has_noise_floor ? deci(_noise_floor) : INT16_MIN;
  w.keepalive_ms = _keepalive_ms;
  uint8_t buf[WIRE_MAX];
  size_t n = encodeWelcome(buf, id, w);
  queue(buf, n, from);
}

double EtherHub::noiseFloor(double bw_hz) const {
  return _has_noise_floor ? _noise_floor : thermalNoiseDbm(bw_hz);
}

EtherHub::Link EtherHub::linkFor(uint32_t from, uint32_t to, const Modulation& m) const {
  Link l;
  if (!_groups.empty()) {
    auto a = _groups.find(from), b = _groups.find(to);
    if (a != _groups.end() && b != _groups.end() && a->second != b->second) return l;
  }
  const LinkSpec* conf = nullptr; // the topology file's entry for this direction, if any
  if (!_links.empty()) {
    auto it = _links.find(key(from, to));
    if (it != _links.end()) conf = &it->second;
  }
  if (conf && conf->cut) return l;
  double nf = noiseFloor(m.bw_hz);
  l.ok = true;
  l.loss = conf && conf->has_loss ? conf->loss : _default_loss;
  if (conf && conf->has_rssi) {
    l.rssi = conf->rssi;
    l.snr = conf->has_snr ? conf->snr : conf->rssi - nf;
    return l;
  }
  if (conf && conf->has_snr) {
    l.snr = conf->snr;
    l.rssi = nf + conf->snr;
    return l;
  }
  auto pa = _positions.find(from), pb = _positions.find(to);
  if (pa != _positions.end() && pb != _positions.end()) {
    double d = std::hypot(pa->second.x - pb->second.x, pa->second.y - pb->second.y);
    l.rssi = m.power_dbm - (_pl_1m + 10.0 * _pl_exponent * std::log10(std::fmax(d, 1.0)));
    l.snr = l.rssi - nf;
    return l;
  }
  l.rssi = _default_rssi;
  l.snr = _default_snr;
  return l;
}

void EtherHub::onTx(uint32_t sender, const TxFrame& f) {
  _c.tx++;
  uint32_t id = ++_tx_counter;
  if (id == 0) id = ++_tx_counter;
  _tx_from[id % TX_RING] = {id, sender};
  if (_trace) {
    static const char hex[] = "0123456789abcdef";
    char data[2 * 255 + 1];
    for (unsigned i = 0; i < f.len; i++) {
      data[2 * i] = hex[f.data[i] >> 4];
      data[2 * i + 1] = hex[f.data[i] & 15];
    }
    data[2 * f.len] = 0;
    fprintf(_trace,
            "{\"t\":%.6f,\"ev\":\"tx\",\"id\":%u,\"from\":%u,\"freq\":%u,\"bw\":%u,\"sf\":%u,\"cr\":%u,"
            "\"power\":%d,\"preamble\":%u,\"sync\":\"%04x\",\"crc\":%s,\"airtime_us\":%u,\"len\":%u,"
            "\"hex\":\"%s\"}\n",
            wallSeconds(), id, sender, f.mod.freq_hz, f.mod.bw_hz, f.mod.sf, f.mod.cr, f.mod.power_dbm,
            f.mod.preamble, f.mod.sync, (f.mod.flags & MOD_CRC) ? "true" : "false", f.mod.airtime_us, f.len,
            data);
  }
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  RxFrame rx;
  rx.tx_id = id;
  rx.from = sender;
  rx.mod = f.mod;
  rx.len = f.len;
  rx.data = f.data;
  // Far below the demodulation threshold a frame adds nothing to the receiver's RSSI either.
  double floor_snr = snrThreshold(f.mod.sf) - 10.0;
  for (auto& [to, st] : _stations) {
    if (to == sender) continue;
    Link l = linkFor(sender, to, f.mod);
    if (!l.ok) {
      _c.outcome[OUTCOME_NO_LINK]++;
      if (_trace) traceOutcome(id, sender, to, OUTCOME_NO_LINK, 0, 0);
      continue;
    }
    if (l.loss > 0 && uni(_rng) < l.loss) {
      _c.outcome[OUTCOME_LOSS]++;
      if (_trace) traceOutcome(id, sender, to, OUTCOME_LOSS, l.rssi, l.snr);
      continue;
    }
    if (l.snr < floor_snr) {
      _c.outcome[OUTCOME_BELOW_SENSITIVITY]++;
      if (_trace) traceOutcome(id, sender, to, OUTCOME_BELOW_SENSITIVITY, l.rssi, l.snr);
      continue;
    }
    rx.rssi_dd = deci(l.rssi);
    rx.snr_dd = deci(l.snr);
    if (_out_n == BATCH) flush();
    _out_len[_out_n] = encodeRx(_out_buf[_out_n].data(), to, rx);
    _out_addr[_out_n] = st.addr;
    _out_n++;
    _c.deliveries++;
  }
  flush();
}

void EtherHub::onOutcome(uint32_t station, const OutcomeReport& o) {
  _c.outcome[o.outcome]++;
  if (!_trace) return;
  const auto& e = _tx_from[o.tx_id % TX_RING];
  uint32_t from = e.first == o.tx_id ? e.second : UINT32_MAX;
  traceOutcome(o.tx_id, from, station, o.outcome, o.rssi_dd / 10.0, o.snr_dd / 10.0);
}

void EtherHub::traceOutcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi,
                            double snr) {
  char from_txt[16] = "null";
  if (from != UINT32_MAX) snprintf(from_txt, sizeof from_txt, "%u", from);
  if (outcome == OUTCOME_NO_LINK)
    fprintf(_trace, "{\"t\":%.6f,\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\"}\n",
            wallSeconds(), tx_id, from_txt, to, outcomeName(outcome));
  else
    fprintf(_trace,
            "{\"t\":%.6f,\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\",\"rssi\":%.1f,"
            "\"snr\":%.1f}\n",
            wallSeconds(), tx_id, from_txt, to, outcomeName(outcome), rssi, snr);
}

void EtherHub::queue(const uint8_t* buf, size_t len, const sockaddr_in& to) {
  if (_out_n == BATCH) flush();
  memcpy(_out_buf[_out_n].data(), buf, len);
  _out_len[_out_n] = len;
  _out_addr[_out_n] = to;
  _out_n++;
}

void EtherHub::flush() {
  if (_out_n == 0) return;
  mmsghdr msgs[BATCH];
  iovec iov[BATCH];
  for (size_t i = 0; i < _out_n; i++) {
    iov[i] = {_out_buf[i].data(), _out_len[i]};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &_out_addr[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  size_t done = 0;
  while (done < _out_n) {
    int n = sendmmsg(_fd, msgs + done, (unsigned)(_out_n - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer or a vanished peer costs that datagram only.
      _c.send_errors++;
      done++;
      continue;
    }
    done += (size_t)n;
  }
  _out_n = 0;
}

std::string EtherHub::control(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  auto err = [](const std::string& m) { return "error: " + m + "\n"; };
  if (w.empty()) return err("empty command");
  const std::string& cmd = w[0];

  if (cmd == "list" && w.size() == 1) {
    std::ostringstream out;
    uint64_t now = monoUs();
    for (auto& [id, s] : _stations)
      out << "station " << id << " " << addrText(s.addr) << " " << (now - s.last_seen) / 1000 << "\n";
    out << "ok\n";
    return out.str();
  }
  if (cmd == "counters" && w.size() == 1) {
    std::ostringstream out;
    out << "stations " << _stations.size() << "\n"
        << "datagrams " << _c.datagrams << "\nmalformed " << _c.malformed << "\nunregistered " << _c.unregistered
        << "\ncontrol " << _c.control << "\ncontrol_refused " << _c.control_refused << "\nhellos " << _c.hellos
        << "\nregistered " << _c.registered << "\nmoved " << _c.moved << "\nforgotten " << _c.forgotten << "\ntx " << _c.tx
        << "\ndeliveries " << _c.deliveries << "\nsend_errors " << _c.send_errors << "\n";
    for (int i = 0; i < OUTCOME_COUNT; i++) out << outcomeName((uint8_t)i) << " " << _c.outcome[i] << "\n";
    out << "ok\n";
    return out.str();
  }
  if (cmd == "noise_floor" && w.size() == 2) {
    if (w[1] == "thermal") {
      _has_noise_floor = false;
      return "ok\n";
    }
    double v;
    if (!parseNum(w[1], v)) return err("bad noise floor");
    _has_noise_floor = true;
    _noise_floor = v;
    return "ok\n";
  }
  if (cmd == "path_loss" && w.size() == 3) {
    double e, pl;
    if (!parseNum(w[1], e) || !parseNum(w[2], pl) || e <= 0) return err("bad path loss");
    _pl_exponent = e;
    _pl_1m = pl;
    return "ok\n";
  }
  if (cmd == "station" && w.size() == 4) {
    uint32_t id;
    double x, y;
    if (!parseU32(w[1], id) || !parseNum(w[2], x) || !parseNum(w[3], y)) return err("bad station");
    _positions[id] = {x, y};
    return "ok\n";
  }
  if (cmd == "default") {
    double rssi = _default_rssi, snr = _default_snr, loss = _default_loss;
    if (w.size() < 3 || w.size() % 2 == 0) return err("usage: default [rssi X] [snr Y] [loss P]");
    for (size_t i = 1; i + 1 < w.size(); i += 2) {
      double v;
      if (!parseNum(w[i + 1], v)) return err("bad number " + w[i + 1]);
      if (w[i] == "rssi") rssi = v;
      else if (w[i] == "snr") snr = v;
      else if (w[i] == "loss" && v >= 0 && v <= 1) loss = v;
      else return err("bad field " + w[i]);
    }
    _default_rssi = rssi;
    _default_snr = snr;
    _default_loss = loss;
    return "ok\n";
  }
  if ((cmd == "link" || cmd == "cut" || cmd == "restore" || cmd == "loss") && w.size() >= 3) {
    uint32_t a, b;
    if (!parseU32(w[1], a) || !parseU32(w[2], b)) return err("bad station id");
    if (cmd == "cut" && w.size() == 3) {
      _links[key(a, b)].cut = true;
      return "ok\n";
    }
    if (cmd == "restore" && w.size() == 3) {
      _links.erase(key(a, b));
      return "ok\n";
    }
    if (cmd == "loss" && w.size() == 4) {
      double p;
      if (!parseNum(w[3], p) || p < 0 || p > 1) return err("bad loss");
      LinkSpec& s = _links[key(a, b)];
      s.has_loss = true;
      s.loss = p;
      return "ok\n";
    }
    if (cmd == "link") {
      if (w.size() == 4 && w[3] == "cut") {
        _links[key(a, b)].cut = true;
        return "ok\n";
      }
      if (w.size() < 5 || w.size() % 2 == 0) return err("usage: link A B [rssi X] [snr Y] [loss P] | cut");
      LinkSpec s;
      for (size_t i = 3; i + 1 < w.size(); i += 2) {
        double v;
        if (!parseNum(w[i + 1], v)) return err("bad number " + w[i + 1]);
        if (w[i] == "rssi") { s.has_rssi = true; s.rssi = v; }
        else if (w[i] == "snr") { s.has_snr = true; s.snr = v; }
        else if (w[i] == "loss" && v >= 0 && v <= 1) { s.has_loss = true; s.loss = v; }
        else return err("bad field " + w[i]);
      }
      _links[key(a, b)] = s;
      return "ok\n";
    }
    return err("bad arguments");
  }
  if (cmd == "partition" && w.size() >= 2) {
    if (w.size() == 2 && w[1] == "off") {
      _groups.clear();
      return "ok\n";
    }
    std::unordered_map<uint32_t, int> groups;
    int g = 0;
    for (size_t i = 1; i < w.size(); i++) {
      if (w[i] == "|") {
        g++;
        continue;
      }
      uint32_t id;
      if (!parseU32(w[i], id)) return err("bad station id " + w[i]);
      groups[id] = g;
    }
    if (g == 0) return err("usage: partition A B ... | C D ... | ...");
    _groups = std::move(groups);
    return "ok\n";
  }
  return err("unknown command " + cmd);
}

} // namespace zsim
