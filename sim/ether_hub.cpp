/*
 * Runs a UDP socket as a simulated radio medium: stations register with HELLO, and each frame sent
 * is judged by the link model once per other station, then forwarded or counted as lost. serveOnce
 * reads datagrams in batches, handle separates wire messages from text commands, and outgoing wire
 * messages gather in one batch that flush sends. In real time a frame is forwarded as it arrives.
 * In virtual time it waits in _pending until the clock closes its instant; pump then delivers it,
 * grants stations their next run and writes finished trace lines. Nothing is locked, so one thread
 * must make all the calls, with open first.
 */
#include "ether_hub.h"

#include "lora.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zsim {

namespace {

constexpr int RX_BATCH = 64;
// Virtual time: a station still behind on what the hub sent this long ago lost some of it.
constexpr uint64_t LOSS_AFTER_US = 200000;

// Used for deadlines and ages, so that setting the system clock cannot make stations expire.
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

// SplitMix64: one well-mixed draw from any 64-bit input.
uint64_t mix(uint64_t x) {
  // Without this addition an input of 0 would come out as 0, since shifts, xors and
  // multiplications all keep zero.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

const char* const REFUSED_TEXT = "this ether runs virtual time (wire protocol 2); wire protocol 1 is refused\n";

// Converts to tenths, rounded: -97.26 gives -973. The clamp keeps the result within ±32760, which
// fits an int16_t.
int16_t deci(double v) { return (int16_t)std::lround(std::fmax(-3276.0, std::fmin(3276.0, v)) * 10); }

} // namespace

// The three arrays get their full size once; _out_n alone says how many slots are filled.
EtherHub::EtherHub() : _rng(std::random_device{}()) {
  _out_buf.resize(BATCH);
  _out_addr.resize(BATCH);
  _out_len.resize(BATCH);
}

EtherHub::~EtherHub() {
  if (_fd >= 0) close(_fd);
}

// On failure err holds the reason. A socket that was created but could not be bound stays in _fd,
// and the destructor closes it.
bool EtherHub::open(const Options& opts, std::string& err) {
  _control_any = opts.control_any;
  // A period of 0 would make stations expire at once, so it is replaced by 1000 ms.
  _keepalive_ms = opts.keepalive_ms ? opts.keepalive_ms : 1000;
  _vt = opts.virtual_time;
  if (_vt) {
    _seed = opts.seed;
    _epoch = opts.epoch;
    VirtualClock::Options co;
    co.expect = opts.expect;
    co.speed = opts.speed;
    co.lookahead_us = opts.lookahead_us;
    // Five keep-alive periods in microseconds: 1000 ms gives 5000000, the same limit expire uses
    // in real time.
    co.silent_us = (uint64_t)_keepalive_ms * 5000u;
    _clock = std::make_unique<VirtualClock>(co);
  }
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_fd < 0) {
    err = strerror(errno);
    return false;
  }
  int one = 1;
  setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The kernel may grant less than these 8 MiB. The result is not checked, as smaller buffers
  // still work and only lose datagrams sooner in a burst.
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
  // With port 0 the kernel picks a free port, so the real number has to be read back for port().
  socklen_t l = sizeof a;
  getsockname(_fd, (sockaddr*)&a, &l);
  _port = ntohs(a.sin_port);
  return true;
}

// Stops at the first command that fails; the ones before it stay in effect. Clock commands are
// recognised only after open has turned virtual time on.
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
      // The reply ends with a newline, which is cut so that err stays a single line. Comment and
      // blank lines were counted too, so the number matches the file.
      err = path + ":" + std::to_string(n) + ": " + reply.substr(0, reply.size() - 1);
      return false;
    }
  }
  return true;
}

// The stop flag is read only between rounds, so on a quiet socket it can take up to a second to be
// noticed.
void EtherHub::run(const std::atomic<bool>& stop) {
  while (!stop.load()) serveOnce(1000);
}

void EtherHub::serveOnce(int timeout_ms) {
  pollfd p{_fd, POLLIN, 0};
  if (!_stations.empty()) {
    // The unsigned difference is read as signed: a deadline already past becomes negative and then
    // 0, not a huge wait.
    int64_t until = (int64_t)(_next_expire - monoUs()) / 1000;
    if (until < 0) until = 0;
    // The extra millisecond makes up for the division rounding down: 2500 us left gives a wait of
    // 3 ms. Waking too early would find nothing to expire and poll again at once.
    if (timeout_ms < 0 || until < timeout_ms) timeout_ms = (int)until + 1;
  }
  if (_vt && _pace_ms >= 0 && (timeout_ms < 0 || _pace_ms < timeout_ms)) timeout_ms = _pace_ms;
  int r = poll(&p, 1, timeout_ms);
  if (r > 0) {
    // One byte more than WIRE_MAX, so an oversized datagram shows up as too long and is not
    // mistaken for one that just fits.
    static thread_local std::array<std::array<uint8_t, WIRE_MAX + 1>, RX_BATCH> bufs;
    mmsghdr msgs[RX_BATCH];
    iovec iov[RX_BATCH];
    sockaddr_in from[RX_BATCH];
    for (;;) {
      for (int i = 0; i < RX_BATCH; i++) {
        iov[i] = {bufs[i].data(), bufs[i].size()};
        // The kernel writes lengths and flags back into these headers, so they must be set up
        // again before each call.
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
      // A batch that is not full means the socket was drained, which saves a call. Whatever
      // arrives later wakes the next poll.
      if (n < RX_BATCH) break;
    }
    if (_trace && !_vt) fflush(_trace);
  }
  // Expiry comes after reading, so a station whose datagram was already waiting in the socket
  // counts as alive.
  uint64_t now = monoUs();
  if (now >= _next_expire) expire(now);
  // Runs even when nothing arrived, since the clock may move on because a paced wait ended or a
  // silent station was just dropped.
  if (_vt) pump();
}

// In virtual time the clock decides who has been silent too long; in real time last_seen does,
// which HELLO and TX renew. The time passed in was read after the last batch, so the subtraction
// below cannot go under zero.
void EtherHub::expire(uint64_t now) {
  if (_vt) {
    dropSilent(now);
    reportRefused(now);
    _next_expire = now + (uint64_t)_keepalive_ms * 1000u;
    return;
  }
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

// A station's datagram counts only from the address it registered from.
bool EtherHub::fromRegistered(uint32_t id, const sockaddr_in& from) {
  // Address and port must both match. Callers check this before using _stations[id], which would
  // otherwise create an entry for an unknown id.
  auto it = _stations.find(id);
  if (it != _stations.end() && it->second.addr.sin_addr.s_addr == from.sin_addr.s_addr &&
      it->second.addr.sin_port == from.sin_port)
    return true;
  _c.unregistered++;
  return false;
}

// In virtual time any datagram of a station is a sign of life for the clock.
void EtherHub::heardVt(uint32_t id, uint64_t real) {
  _stations[id].last_seen = real;
  _clock->heard(id, real);
}

void EtherHub::handle(const uint8_t* buf, size_t len, const sockaddr_in& from) {
  WireHeader h;
  // Either protocol version is accepted here, so that handleVt can answer a version 1 station with
  // a refusal. Text commands fail this decoding and go on below.
  if (_vt && decodeHeaderAny(buf, len, h)) {
    handleVt(h, buf, len, from);
    return;
  }
  if (!decodeHeader(buf, len, h)) {
    // A text command is told apart by its first byte: printable ASCII and not the first magic
    // byte. Anything else that fails to decode is malformed.
    if (len > 0 && buf[0] != WIRE_MAGIC0 && buf[0] >= 0x20 && buf[0] < 0x7F) {
      bool loopback = (ntohl(from.sin_addr.s_addr) >> 24) == 127;
      if (!loopback && !_control_any) {
        _c.control_refused++;
        return;
      }
      _c.control++;
      std::string reply = control(std::string((const char*)buf, len));
      // A UDP datagram over IPv4 holds at most 65507 bytes of payload, so a longer reply is cut
      // because it could not be sent whole.
      if (reply.size() > 65000) reply.resize(65000);
      sendto(_fd, reply.data(), reply.size(), 0, (const sockaddr*)&from, sizeof from);
      return;
    }
    _c.malformed++;
    return;
  }
  // In this switch a return means the datagram was dealt with, while a break means it did not
  // decode and is counted as malformed at the end.
  switch (h.type) {
  case WIRE_HELLO:
    if (len != WIRE_HEADER) break;
    onHello(h.station, from);
    return;
  case WIRE_TX: {
    TxFrame f;
    if (!decodeAired(buf, len, f)) break;
    if (!fromRegistered(h.station, from)) return;
    _stations[h.station].last_seen = monoUs();
    onTx(h.station, f);
    return;
  }
  case WIRE_OUTCOME: {
    OutcomeReport o;
    if (!decodeOutcome(buf, len, o)) break;
    if (!fromRegistered(h.station, from)) return;
    onOutcome(h.station, o);
    return;
  }
  default:
    break;
  }
  _c.malformed++;
}

// A repeated HELLO is also the keep-alive, and each one gets a WELCOME, so a lost reply is made
// good by the next HELLO.
void EtherHub::onHello(uint32_t id, const sockaddr_in& from) {
  _c.hellos++;
  auto it = _stations.find(id);
  if (it == _stations.end()) {
    _c.registered++;
    // While no station is registered the poll ignores this deadline, so it may be long past when
    // the first one arrives.
    if (_stations.empty()) _next_expire = monoUs() + (uint64_t)_keepalive_ms * 1000u;
  }
  Station& s = _stations[id];
  if (it != _stations.end() && (s.addr.sin_addr.s_addr != from.sin_addr.s_addr || s.addr.sin_port != from.sin_port))
    _c.moved++; // a restarted node, or two nodes sharing one id
  s.addr = from;
  s.last_seen = monoUs();
  Welcome w = welcome();
  uint8_t buf[WIRE_MAX];
  size_t n = encodeWelcome(buf, id, w);
  queue(buf, n, from);
}

// Fails on a bandwidth the lookup does not know, which returns 0, and the caller counts the
// datagram as malformed. The coding rate goes into the air time less 4, so cr 5 is passed as 1.
bool EtherHub::decodeAired(const uint8_t* buf, size_t len, TxFrame& f) {
  if (!decodeTx(buf, len, f)) return false;
  double bw = bandwidthFromRoundedHz(f.mod.bw_hz);
  if (bw == 0) return false;
  // The air time is the hub's own figure, not the sender's word.
  f.mod.airtime_us = timeOnAirMicros(f.mod.sf, bw, (uint8_t)(f.mod.cr - 4), f.mod.flags & MOD_LDRO,
                                     f.mod.flags & MOD_IMPLICIT, f.mod.flags & MOD_CRC, f.mod.preamble, f.len);
  return true;
}

// INT16_MIN stands for no floor set. deci stops at -32760, so a real floor never looks like it.
Welcome EtherHub::welcome() const {
  Welcome w;
  // A set floor is the same for every bandwidth.
  w.noise_floor_dd = _model.hasNoiseFloor() ? deci(_model.noiseFloor(0)) : INT16_MIN;
  w.keepalive_ms = _keepalive_ms;
  return w;
}

uint32_t EtherHub::onAir(uint32_t sender, const TxFrame& f) {
  _c.tx++;
  uint32_t id = ++_tx_counter;
  // Id 0 is skipped when the counter wraps, because unused slots of _tx_from hold 0 and would
  // match it.
  if (id == 0) id = ++_tx_counter;
  // The id is stored beside the sender so that a reused slot can be recognised: id 5000 sits in
  // slot 904 until id 9096 overwrites it.
  _tx_from[id % TX_RING] = {id, sender};
  if (_trace) {
    static const char hex[] = "0123456789abcdef";
    // Two hex digits for each of up to 255 bytes, plus the terminator: byte 0xA7 becomes "a7".
    char data[2 * 255 + 1];
    for (unsigned i = 0; i < f.len; i++) {
      data[2 * i] = hex[f.data[i] >> 4];
      data[2 * i + 1] = hex[f.data[i] & 15];
    }
    data[2 * f.len] = 0;
    traceLine(sender, id,
            "\"ev\":\"tx\",\"id\":%u,\"from\":%u,\"freq\":%u,\"bw\":%u,\"sf\":%u,\"cr\":%u,"
            "\"power\":%d,\"preamble\":%u,\"sync\":\"%04x\",\"crc\":%s,\"airtime_us\":%u,\"len\":%u,"
            "\"hex\":\"%s\"}\n",
            id, sender, f.mod.freq_hz, f.mod.bw_hz, f.mod.sf, f.mod.cr, f.mod.power_dbm,
            f.mod.preamble, f.mod.sync, (f.mod.flags & MOD_CRC) ? "true" : "false", f.mod.airtime_us, f.len,
            data);
  }
  return id;
}

// The real-time path. rx.data points into the receive buffer, so every copy is encoded before this
// returns and the buffer is reused.
void EtherHub::onTx(uint32_t sender, const TxFrame& f) {
  uint32_t id = onAir(sender, f);
  RxFrame rx;
  rx.tx_id = id;
  rx.from = sender;
  rx.mod = f.mod;
  rx.len = f.len;
  rx.data = f.data;
  for (auto& [to, st] : _stations) {
    if (to == sender) continue;
    LinkModel::Reception r = _model.hear(sender, to, f.mod, _rng);
    // All receivers draw from the one shared generator, so results depend on arrival order, unlike
    // the draws in deliver.
    if (!r.deliver) {
      // Only losses are counted here. The outcome of a delivered frame is counted when its
      // receiver reports it.
      _c.outcome[r.outcome]++;
      if (_trace) traceOutcome(id, sender, to, r.outcome, r.rssi, r.snr);
      continue;
    }
    rx.rssi_dd = deci(r.rssi);
    rx.snr_dd = deci(r.snr);
    // Must come before the slot is written: with a full batch, _out_n would index past the end of
    // the arrays.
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
  // If the ring slot now belongs to a later transmission the sender is unknown, and the trace
  // shows null for it.
  uint32_t from = e.first == o.tx_id ? e.second : UINT32_MAX;
  traceOutcome(o.tx_id, from, station, o.outcome, o.rssi_dd / 10.0, o.snr_dd / 10.0);
}

void EtherHub::traceOutcome(uint32_t tx_id, uint32_t from, uint32_t to, uint8_t outcome, double rssi,
                            double snr) {
  // Kept as text so that an unknown sender can be printed as a JSON null in place of a number.
  char from_txt[16] = "null";
  if (from != UINT32_MAX) snprintf(from_txt, sizeof from_txt, "%u", from);
  if (outcome == OUTCOME_NO_LINK)
    traceLine(to, tx_id, "\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\"}\n", tx_id,
              from_txt, to, outcomeName(outcome));
  else
    traceLine(to, tx_id,
              "\"ev\":\"rx\",\"id\":%u,\"from\":%s,\"to\":%u,\"outcome\":\"%s\",\"rssi\":%.1f,"
              "\"snr\":%.1f}\n",
              tx_id, from_txt, to, outcomeName(outcome), rssi, snr);
}

// Real time writes at once; virtual time holds the line back until its instant is complete.
void EtherHub::traceLine(uint32_t station, uint32_t tx_id, const char* fmt, ...) {
  // Formats supply the line without its opening brace, which is added below with the time. The
  // longest tx line, with 510 hex digits, fits; a longer text would be cut and lose its closing
  // brace.
  char body[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(body, sizeof body, fmt, ap);
  va_end(ap);
  if (!_vt) {
    fprintf(_trace, "{\"t\":%.6f,%s", wallSeconds(), body);
    return;
  }
  // While deliver runs, _line_vt holds the frame's own instant; otherwise the line gets the
  // clock's present one.
  uint64_t vt = _line_vt != UINT64_MAX ? _line_vt : _clock->now();
  char head[96];
  snprintf(head, sizeof head, "{\"t\":%.6f,\"vt\":%llu,", wallSeconds(), (unsigned long long)vt);
  _lines.push_back({vt, station, tx_id, _line_n++, std::string(head) + body});
}

// The order does not depend on when datagrams happened to arrive, except for n, which only
// separates lines alike in all the rest.
bool EtherHub::TraceLine::operator<(const TraceLine& o) const {
  if (vt != o.vt) return vt < o.vt;
  if (station != o.station) return station < o.station;
  if (tx_id != o.tx_id) return tx_id < o.tx_id;
  return n < o.n;
}

// Lines exactly at the limit stay, as more may still be added for that instant. In real time
// _lines is empty and this does nothing.
void EtherHub::flushTrace(uint64_t before) {
  if (!_trace || _lines.empty()) return;
  std::stable_sort(_lines.begin(), _lines.end());
  size_t n = 0;
  while (n < _lines.size() && _lines[n].vt < before) fputs(_lines[n++].text.c_str(), _trace);
  _lines.erase(_lines.begin(), _lines.begin() + (ptrdiff_t)n);
  fflush(_trace);
}

// Copies the bytes, so callers may pass a buffer on their stack. The length must not exceed
// WIRE_MAX.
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
    // May send fewer than asked, and an error concerns the first message still left. With 10
    // queued and 4 sent, the next call starts at message 4; if that fails, it is skipped and
    // sending resumes at 5.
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

// Tries the hub's own commands first, then the clock's, then the link model's; what none of them
// takes is unknown.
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
    if (_vt)
      out << "refused " << _c.refused << "\ndropped " << _c.dropped << "\ngrants " << _c.grants << "\nsteps " << _c.steps << "\nresends "
          << _c.resends << "\nvirtual_us " << _clock->now() << "\n";
    out << "ok\n";
    return out.str();
  }
  // The clock exists only in virtual time, so its commands must not be tried in real time.
  if (_vt) {
    bool mine = false;
    std::string r = clockControl(w, mine);
    if (mine) return r;
  }
  std::string reply;
  if (_model.command(w, reply)) return reply;
  return err("unknown command " + cmd);
}

} // namespace zsim

namespace zsim {

void EtherHub::handleVt(const WireHeader& h, const uint8_t* buf, size_t len, const sockaddr_in& from) {
  uint64_t real = monoUs();
  // Every version 1 datagram is counted, but only a HELLO is answered. The time of the first one
  // is kept, so repeats do not put off the report.
  if (h.version != WIRE_VERSION_VT) {
    _c.refused++;
    if (h.type != WIRE_HELLO || len != WIRE_HEADER) return;
    if (!_refused_ids.count(h.station) && !_refused_pending.count(h.station))
      _refused_pending[h.station] = {real, from};
    uint8_t out[WIRE_MAX];
    size_t n = encodeRefused(out, h.station, REFUSED_TEXT);
    queue(out, n, from);
    return;
  }
  switch (h.type) {
  case WIRE_HELLO: {
    if (len != WIRE_HEADER) break;
    _c.hellos++;
    auto it = _stations.find(h.station);
    // A new address counts like a new station: the clock is told at join that it starts afresh.
    bool fresh = it == _stations.end() || it->second.addr.sin_addr.s_addr != from.sin_addr.s_addr ||
                 it->second.addr.sin_port != from.sin_port;
    if (it == _stations.end()) {
      _c.registered++;
      if (_stations.empty()) _next_expire = real + (uint64_t)_keepalive_ms * 1000u;
    } else if (fresh) {
      _c.moved++;
    }
    Station& s = _stations[h.station];
    s.addr = from;
    s.last_seen = real;
    // The kept datagrams belong to the station's earlier run and must not be resent to the new
    // one.
    if (fresh) _sent.erase(h.station);
    _refused_pending.erase(h.station); // our own chip library tries version 1 first
    _clock->join(h.station, fresh, real);
    Welcome w = welcome();
    w.now = _clock->now();
    // Depends only on the seed and the station's id, so a station gets the same chip seed whatever
    // order the stations join in.
    w.chip_seed = mix(_seed ^ mix(h.station));
    w.epoch = _epoch;
    uint8_t out[WIRE_MAX];
    size_t n = encodeWelcome(out, h.station, w, WIRE_VERSION_VT);
    queue(out, n, from);
    return;
  }
  case WIRE_TX: {
    TxFrame f;
    if (!decodeAired(buf, len, f)) break;
    if (!fromRegistered(h.station, from)) return;
    // Comes before the sequence check, because even a duplicate shows that the station is alive.
    heardVt(h.station, real);
    if (!_clock->upArrived(h.station, f.seq)) return; // a duplicate, or after a gap: the resend follows
    Pending p;
    p.f = f;
    p.sender = h.station;
    // The frame's data pointer leads into the receive buffer, which the next batch overwrites, so
    // the payload is copied to last until delivery.
    memcpy(p.data.data(), f.data, f.len);
    // The clock hands this entry's index back as the frame's slot, so entries must not be moved or
    // removed before pump has delivered them.
    _pending.push_back(p);
    // Stations granted together run at instants of their own: the sender's
    // stamp orders its frame (the clock raises one from the past).
    _clock->transmit({f.instant, h.station, f.seq, (uint32_t)(_pending.size() - 1)});
    return;
  }
  case WIRE_OUTCOME: {
    OutcomeReport o;
    if (!decodeOutcome(buf, len, o)) break;
    if (!fromRegistered(h.station, from)) return;
    heardVt(h.station, real);
    // Without this check a resent report would be counted and traced twice.
    if (!_clock->upArrived(h.station, o.seq)) return;
    onOutcome(h.station, o);
    return;
  }
  case WIRE_IDLE: {
    IdleReport r;
    if (!decodeIdle(buf, len, r)) break;
    if (!fromRegistered(h.station, from)) return;
    heardVt(h.station, real);
    onIdle(h.station, r, from);
    return;
  }
  default:
    break;
  }
  _c.malformed++;
}

// An idle report carries both sequence counters, so the clock can tell whether hub and station
// agree. Only a stale one needs work here.
void EtherHub::onIdle(uint32_t id, const IdleReport& r, const sockaddr_in& from) {
  VirtualClock::Idle ir;
  ir.number = r.number;
  ir.up_sent = r.up_sent;
  ir.down_done = r.down_done;
  ir.local = r.local;
  ir.until = r.until;
  if (_clock->idle(id, ir) != VirtualClock::Report::Stale) return;
  // Behind only on what the hub sent: those datagrams are usually still on
  // their way, and each one ends the station's wait with a new report. Only a
  // report that made no progress since the last one, well after the hub sent
  // (a step of hundreds of stations takes the hub tens of ms to send), means a loss.
  Station& st = _stations[id];
  // Example: 12 sent and 9 done. The first such report is only noted; another one still at 9, at
  // least 200 ms after the last send, goes on to resend 10 to 12. If the hub itself lacks
  // something from the station, the sync goes out at once.
  if (r.up_sent == _clock->upReceived(id) && r.down_done < _clock->downSent(id) &&
      (!st.lagging || st.lagging_down != r.down_done || monoUs() - st.last_down < LOSS_AFTER_US)) {
    st.lagging = true;
    st.lagging_down = r.down_done;
    return;
  }
  st.lagging = false;
  // Out of step: tell the station what arrived, and send again what it missed.
  SyncReport sr;
  sr.down_sent = _clock->downSent(id);
  sr.up_received = _clock->upReceived(id);
  sr.instant = _clock->now();
  uint8_t out[WIRE_MAX];
  queue(out, encodeSync(out, id, sr), from);
  auto it = _sent.find(id);
  if (it == _sent.end()) return;
  uint32_t first = r.down_done + 1;
  // Only the last 64 datagrams are kept. With 100 sent and 20 done, the resend starts at 37, not
  // 21. The first test keeps the subtraction from wrapping below zero.
  if (sr.down_sent >= RESEND && first <= sr.down_sent - RESEND) first = sr.down_sent - RESEND + 1;
  for (uint32_t q = first; q <= sr.down_sent; q++) {
    size_t slot = q % RESEND;
    _c.resends++;
    queue(it->second->buf[slot].data(), it->second->len[slot], from);
  }
}

// Keeps a copy in the station's ring before queueing, so that onIdle can send it again.
void EtherHub::sendDown(uint32_t id, const uint8_t* buf, size_t len) {
  auto st = _stations.find(id);
  if (st == _stations.end()) return;
  // Taken as the number of the datagram in buf, so the clock must have counted it already; deliver
  // sees to that with sendSequenced just before.
  uint32_t seq = _clock->downSent(id);
  st->second.last_down = monoUs();
  std::unique_ptr<Sent>& s = _sent[id];
  if (!s) s = std::make_unique<Sent>();
  memcpy(s->buf[seq % RESEND].data(), buf, len);
  s->len[seq % RESEND] = (uint16_t)len;
  queue(buf, len, st->second.addr);
}

void EtherHub::pump() {
  // Cleared each time, so that an old pacing limit does not shorten later polls.
  _pace_ms = -1;
  for (;;) {
    VirtualClock::Step s = _clock->step(monoUs());
    // After a delivery the clock is asked again at once, in the same call. Clearing _pending
    // relies on the step holding every waiting frame, since the slots of any left over would point
    // at nothing.
    if (s.kind == VirtualClock::Step::Deliver) {
      for (const VirtualClock::Frame& f : s.frames) deliver(f);
      _pending.clear();
      flush();
      continue;
    }
    if (s.kind == VirtualClock::Step::Pace) {
      // Rounded up to whole milliseconds, so 1500 us waits 2 ms and not 1, and held to at most a
      // second.
      _pace_ms = (int)std::min<uint64_t>((s.wait_us + 999) / 1000, 1000);
      break;
    }
    // Held at a command's instant: what came before it is on file for whoever waits there.
    if (s.kind == VirtualClock::Step::Hold) flushTrace(s.instant);
    if (s.kind != VirtualClock::Step::Grant) break; // Hold and Nothing wait for datagrams or commands
    // Every line of the instants before this one is complete.
    flushTrace(s.instant);
    _c.steps++;
    // Stations, sequence numbers and instants are parallel lists: the same index in each makes up
    // one grant.
    for (size_t i = 0; i < s.stations.size(); i++) {
      Grant g;
      g.seq = s.seqs[i];
      g.instant = s.instants[i];
      uint8_t out[WIRE_MAX];
      sendDown(s.stations[i], out, encodeGrant(out, s.stations[i], g));
      _c.grants++;
    }
    flush();
    break; // the granted stations are busy now
  }
}

void EtherHub::deliver(const VirtualClock::Frame& fr) {
  Pending& p = _pending[fr.slot];
  // The payload pointer is set only now, on a copy, because _pending may have moved its entries
  // while it grew.
  TxFrame f = p.f;
  f.data = p.data.data();
  _line_vt = fr.instant;
  uint32_t id = onAir(p.sender, f);
  // Receivers in id order; each loss draw depends only on the seed, the frame and the receiver.
  std::vector<uint32_t> ids;
  ids.reserve(_stations.size());
  for (const auto& e : _stations)
    if (e.first != p.sender) ids.push_back(e.first);
  // The hash map's order is not fixed, so sorting makes the sending order repeatable between runs.
  std::sort(ids.begin(), ids.end());
  RxFrame rx;
  rx.tx_id = id;
  rx.from = p.sender;
  rx.mod = f.mod;
  rx.len = f.len;
  rx.data = f.data;
  rx.instant = fr.instant;
  for (uint32_t to : ids) {
    // Sender and sequence number share one 64-bit value: sender 2 with frame 5 gives 0x200000005,
    // so no two such pairs collide before mixing. A station joining or leaving does not change the
    // draws of the others.
    std::mt19937_64 draw(mix(_seed ^ mix(((uint64_t)p.sender << 32) | fr.seq) ^ mix((uint64_t)to + 0x5A45)));
    LinkModel::Reception r = _model.hear(p.sender, to, f.mod, draw);
    if (!r.deliver) {
      _c.outcome[r.outcome]++;
      if (_trace) traceOutcome(id, p.sender, to, r.outcome, r.rssi, r.snr);
      continue;
    }
    rx.rssi_dd = deci(r.rssi);
    rx.snr_dd = deci(r.snr);
    rx.seq = _clock->sendSequenced(to);
    uint8_t out[WIRE_MAX];
    sendDown(to, out, encodeRx(out, to, rx, WIRE_VERSION_VT));
    _c.deliveries++;
  }
  _line_vt = UINT64_MAX;
}

// Waits a second from the first refused HELLO, and a version 2 HELLO in that time removes the
// entry. Once reported, the id goes into _refused_ids and is not reported again.
void EtherHub::reportRefused(uint64_t now) {
  for (auto it = _refused_pending.begin(); it != _refused_pending.end();) {
    if (now - it->second.first < 1000000) {
      ++it;
      continue;
    }
    fprintf(stderr, "zorvic-ether: station %u at %s speaks wire protocol 1, refused\n", it->first,
            addrText(it->second.second).c_str());
    fflush(stderr);
    _refused_ids.insert(it->first);
    it = _refused_pending.erase(it);
  }
}

void EtherHub::dropSilent(uint64_t now) {
  uint64_t silent_after = (uint64_t)_keepalive_ms * 5000u;
  std::vector<uint32_t> dropped = _clock->expire(now);
  // Stations that registered but the clock forgot, or the reverse, cannot happen; both lists go together.
  for (uint32_t id : dropped) {
    auto it = _stations.find(id);
    // The configured limit stands in when there is no entry to take the real silence from.
    uint64_t ms = it == _stations.end() ? silent_after / 1000 : (now - it->second.last_seen) / 1000;
    fprintf(stderr, "zorvic-ether: station %u silent for %llu ms at virtual %llu us, dropped\n", id,
            (unsigned long long)ms, (unsigned long long)_clock->now());
    fflush(stderr);
    // Stamped with the clock's present instant and held back like the other lines of virtual time.
    if (_trace) traceLine(id, 0, "\"ev\":\"drop\",\"station\":%u}\n", id);
    _stations.erase(id);
    _sent.erase(id);
    _c.dropped++;
    _c.forgotten++;
  }
}

// Sets mine to false for anything that is not a clock command, a known word with the wrong number
// of arguments included, so that control tries the link model next.
std::string EtherHub::clockControl(const std::vector<std::string>& w, bool& mine) {
  mine = true;
  const std::string& cmd = w[0];
  if (cmd == "clock" && w.size() == 1) {
    std::ostringstream out;
    out << "clock " << _clock->now() << (_clock->started() ? "" : " paused") << (_clock->held() ? " held" : "")
        << "\nok\n";
    return out.str();
  }
  if (cmd == "idle" && w.size() == 2) {
    char* end = nullptr;
    unsigned long id = strtoul(w[1].c_str(), &end, 10);
    // The whole word must be a number: "12x" stops at the x and is refused.
    if (w[1].empty() || *end || !_clock->known((uint32_t)id)) return "error: no station " + w[1] + "\n";
    return std::string("idle ") + w[1] + (_clock->isIdle((uint32_t)id) ? " yes" : " no") + "\nok\n";
  }
  if (cmd == "hold" && w.size() == 1) {
    _clock->hold();
    return "ok\n";
  }
  if (cmd == "release" && w.size() == 1) {
    _clock->release();
    return "ok\n";
  }
  if (cmd == "at" && w.size() == 2) {
    char* end = nullptr;
    unsigned long long t = strtoull(w[1].c_str(), &end, 10);
    // strtoull accepts a minus sign and would turn -5 into a huge instant, so the sign is refused
    // here.
    if (w[1].empty() || *end || w[1][0] == '-') return "error: at needs an instant in us\n";
    _clock->at(t);
    return "ok\n";
  }
  mine = false;
  return "";
}

} // namespace zsim
