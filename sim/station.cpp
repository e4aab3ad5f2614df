// The library's C interface: one thread per chip, one UDP socket per station.
#include "zorvic_sx1262.h"

#include "lora.h"
#include "sx1262.h"
#include "wire.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define ZORVIC_API extern "C" __attribute__((visibility("default")))

using namespace zsim;

namespace {

constexpr int MAX_SLOTS = 16;
constexpr int HANDSHAKE_TRIES = 5;
constexpr int HANDSHAKE_WAIT_MS = 200;
// Commands whose BUSY lasts at least this long wait until the pin report is out.
constexpr uint64_t BUSY_REPORT_MIN_US = 100;
// A kernel receive stamp older than this is not trusted.
constexpr uint64_t MAX_STAMP_AGE_US = 1000000;

uint64_t nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

struct StationConfig {
  int id = 0;
  bool alone = true;
  sockaddr_in hub{};
  std::string bind;
  int sock = -1;   // registered socket waiting for chip slot 0
  Welcome welcome; // answer of the registration
  bool vt = false; // the hub runs virtual time
};

std::mutex g_mu;
StationConfig g_station;
zorvic_t* g_slots[MAX_SLOTS];

bool parseEther(const char* ether, sockaddr_in& out) {
  std::string s(ether);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon), port = s.substr(colon + 1);
  char* end = nullptr;
  long p = strtol(port.c_str(), &end, 10);
  if (*end || p <= 0 || p > 65535) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = *(const sockaddr_in*)res->ai_addr;
  out.sin_port = htons((uint16_t)p);
  freeaddrinfo(res);
  return true;
}

int openSocket(const std::string& bind_addr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int sz = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  if (bind_addr.empty()) {
    a.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, bind_addr.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return -1;
  }
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A transfer without output bytes clocks out zeros, as the bus does.
void spiTransfer(Sx1262& chip, const uint8_t* out, uint8_t* in, size_t len, uint64_t now) {
  if (out) {
    chip.spi(out, in, len, now);
  } else {
    std::vector<uint8_t> zero(len, 0);
    chip.spi(zero.data(), in, len, now);
  }
}

// A frame from the hub as the chip model takes it.
AirFrame airFrame(const RxFrame& rx) {
  AirFrame f;
  f.tx_id = rx.tx_id;
  f.from = rx.from;
  f.mod = rx.mod;
  f.rssi = rx.rssi_dd / 10.0;
  f.snr = rx.snr_dd / 10.0;
  f.len = rx.len;
  memcpy(f.data, rx.data, rx.len);
  return f;
}

// A datagram from the socket with the instant the kernel took it in
// (SO_TIMESTAMPNS), on the chip's monotonic clock, so a chip thread that reads
// late still places a frame where its datagram arrived. Without one: now.
ssize_t recvStamped(int fd, uint8_t* buf, size_t cap, sockaddr_in& from, uint64_t& arrived) {
  iovec iov{buf, cap};
  alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl;
  m.msg_controllen = sizeof ctl;
  ssize_t r = recvmsg(fd, &m, MSG_DONTWAIT);
  uint64_t now = nowUs();
  arrived = now;
  if (r < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp, wall;
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &wall);
    int64_t age = ((int64_t)wall.tv_sec - stamp.tv_sec) * 1000000 + (wall.tv_nsec - stamp.tv_nsec) / 1000;
    // A stepped wall clock makes the age meaningless.
    if (age > 0 && age < (int64_t)MAX_STAMP_AGE_US && (uint64_t)age < now) arrived = now - (uint64_t)age;
  }
  return r;
}

bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

enum class Shake { Welcomed, Refused, Silent };

// Registers `station` and waits for the hub's welcome. A hub in virtual time
// refuses version 1 with a version-2 REFUSED.
Shake handshakeV(int fd, const sockaddr_in& hub, uint32_t station, Welcome& w, uint8_t version) {
  uint8_t buf[WIRE_MAX];
  for (int i = 0; i < HANDSHAKE_TRIES; i++) {
    size_t n = encodeHello(buf, station, version);
    sendto(fd, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
    uint64_t until = nowUs() + HANDSHAKE_WAIT_MS * 1000u;
    for (;;) {
      uint64_t now = nowUs();
      if (now >= until) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, (int)((until - now + 999) / 1000)) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t r = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
      WireHeader h;
      if (r <= 0 || !sameAddr(from, hub) || !decodeHeaderAny(buf, (size_t)r, h) || h.station != station) continue;
      if (h.version == WIRE_VERSION_VT && h.type == WIRE_REFUSED && version == WIRE_VERSION) return Shake::Refused;
      if (h.version == version && h.type == WIRE_WELCOME && decodeWelcome(buf, (size_t)r, w)) return Shake::Welcomed;
    }
  }
  return Shake::Silent;
}

// Version 1 first; a hub in virtual time makes it version 2 (`vt`).
bool handshake(int fd, const sockaddr_in& hub, uint32_t station, Welcome& w, bool& vt) {
  Shake r = handshakeV(fd, hub, station, w, vt ? WIRE_VERSION_VT : WIRE_VERSION);
  if (r == Shake::Refused) {
    vt = true;
    r = handshakeV(fd, hub, station, w, WIRE_VERSION_VT);
  }
  return r == Shake::Welcomed;
}

constexpr size_t UP_RING = 64;
constexpr uint64_t IDLE_RESEND_US = 20000;

bool tcxoFitted() {
  const char* v = getenv("ZORVIC_TCXO");
  return !(v && strcmp(v, "0") == 0);
}

} // namespace

struct zorvic {
  int slot = 0;
  uint32_t station = 0;
  zorvic_pin_fn cb = nullptr;
  void* ctx = nullptr;

  std::mutex mu;
  std::condition_variable cv;
  Sx1262 chip;
  bool stop = false;
  int rep_busy = 0, rep_dio1 = 0; // levels last reported through cb
  uint64_t busy_reports = 0;
  bool busy_pulse = false;     // a long BUSY period not yet reported
  uint64_t sleeping_until = 0; // deadline the thread waits for
  bool wake_sent = false;      // eventfd written since the thread last looked at the chip

  int efd = -1;
  int sock = -1;
  sockaddr_in hub{};
  uint32_t tx_seq = 0;
  uint16_t keepalive_ms = 1000;
  std::thread th;

  // virtual time: the clock, the sequences and what may have to be sent again
  bool vt = false;
  std::atomic<uint64_t> vnow{0};
  uint64_t epoch = 0;
  uint32_t up_seq = 0, down_done = 0, report_no = 0;
  struct UpMsg {
    uint16_t len = 0;
    uint8_t buf[WIRE_MAX];
  };
  std::vector<UpMsg> up_ring;
  bool waiting = false;      // the main thread waits for a grant; cleared by the grant or a frame
  uint64_t events = 0;       // grants and frames taken in
  uint64_t waiting_for = 0;  // the instant it reported
  int rep_calls = 0;         // pin reports made on the main thread, not yet passed on
  // Main thread only: nothing shows at the pins before `vt_due` unless the chip was touched.
  bool vt_dirty = true;
  uint64_t vt_due = 0;

  explicit zorvic(const ChipConfig& cfg) : chip(cfg) {}

  void wake() {
    uint64_t one = 1;
    ssize_t r = write(efd, &one, sizeof one);
    (void)r;
  }

  // Called with mu held: keeps the datagram for a resend.
  size_t keepUp(uint32_t seq, const uint8_t* buf, size_t n) {
    UpMsg& m = up_ring[seq % UP_RING];
    memcpy(m.buf, buf, n);
    m.len = (uint16_t)n;
    return n;
  }

  void sendTx(const std::vector<Sx1262::TxRequest>& txs) {
    if (sock < 0) return;
    uint8_t buf[WIRE_MAX];
    for (const auto& t : txs) {
      TxFrame f;
      if (vt) {
        size_t n;
        {
          std::lock_guard<std::mutex> g(mu);
          f.seq = ++up_seq;
          f.instant = vnow.load();
          f.mod = t.mod;
          f.len = t.len;
          f.data = t.data;
          n = keepUp(f.seq, buf, encodeTx(buf, station, f, WIRE_VERSION_VT));
        }
        sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
        continue;
      }
      f.seq = ++tx_seq;
      f.mod = t.mod;
      f.len = t.len;
      f.data = t.data;
      size_t n = encodeTx(buf, station, f);
      sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
    }
  }

  void sendOutcomes(const std::vector<OutcomeReport>& outs) {
    if (sock < 0) return;
    uint8_t buf[WIRE_MAX];
    for (const auto& o : outs) {
      if (vt) {
        size_t n;
        {
          std::lock_guard<std::mutex> g(mu);
          OutcomeReport r = o;
          r.seq = ++up_seq;
          n = keepUp(r.seq, buf, encodeOutcome(buf, station, r, WIRE_VERSION_VT));
        }
        sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
        continue;
      }
      size_t n = encodeOutcome(buf, station, o);
      sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
    }
  }

  void sendHello() {
    uint8_t buf[WIRE_HEADER];
    size_t n = encodeHello(buf, station, vt ? WIRE_VERSION_VT : WIRE_VERSION);
    sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
  }

  // Called with mu held.
  size_t idleReport(uint8_t* buf, uint64_t until) {
    IdleReport r;
    r.number = ++report_no;
    r.up_sent = up_seq;
    r.down_done = down_done;
    r.local = vnow.load();
    r.until = until;
    return encodeIdle(buf, station, r);
  }

  // Virtual time, main thread: reports "idle until `due`" and waits for a
  // grant or a frame (an event after `seen`), repeating the report while none
  // comes. True when `wake_fd` ended the wait first.
  bool awaitGrant(uint64_t due, int wake_fd, uint64_t seen) {
    uint8_t buf[WIRE_MAX];
    size_t n;
    {
      std::lock_guard<std::mutex> g(mu);
      waiting = true;
      waiting_for = due;
      n = idleReport(buf, due);
    }
    uint64_t resend = IDLE_RESEND_US;
    uint64_t again = nowUs() + resend;
    sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
    for (;;) {
      uint64_t t = nowUs();
      if (t >= again) {
        // Lost on the way either way: say it again, as a new report.
        {
          std::lock_guard<std::mutex> g(mu);
          n = idleReport(buf, waiting_for);
        }
        sendto(sock, buf, n, 0, (const sockaddr*)&hub, sizeof hub);
        resend = std::min<uint64_t>(resend * 2, (uint64_t)keepalive_ms * 1000u);
        again = t + resend;
      }
      pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = poll(fds, wake_fd >= 0 ? 2 : 1, (int)((again - t + 999) / 1000));
      bool woken = r > 0 && wake_fd >= 0 && fds[1].revents;
      if (r > 0 && fds[0].revents) receive();
      std::lock_guard<std::mutex> g(mu);
      if (events != seen || woken) {
        waiting = false;
        return events == seen;
      }
    }
  }

  // Virtual time: the chip runs to the clock on the caller's thread, and the
  // pins are reported from there, so the node sees them before it goes on.
  void pollVt() {
    // Pin reads in a wait loop come by the thousand; most find nothing due.
    if (!vt_dirty && vnow.load() < vt_due) return;
    std::vector<OutcomeReport> outs;
    int busy, dio1;
    bool busy_changed, dio1_changed;
    {
      std::lock_guard<std::mutex> g(mu);
      uint64_t now = vnow.load();
      chip.advance(now);
      outs.swap(chip.outcomes_out);
      busy = chip.busy(now);
      dio1 = chip.dio1();
      busy_changed = busy != rep_busy;
      dio1_changed = dio1 != rep_dio1;
      rep_busy = busy;
      rep_dio1 = dio1;
      vt_dirty = false;
      vt_due = std::min(chip.nextDeadline(), busy ? chip.busyUntil() : UINT64_MAX);
    }
    sendOutcomes(outs);
    if (busy_changed) cb(ctx, ZORVIC_PIN_BUSY, busy);
    if (dio1_changed) cb(ctx, ZORVIC_PIN_DIO1, dio1);
  }

  // Virtual time, the link thread's share: frames, grants and resends.
  void receiveVt(const WireHeader& h, const uint8_t* buf, size_t r) {
    if (h.version != WIRE_VERSION_VT) return;
    if (h.type == WIRE_RX) {
      RxFrame rx;
      if (!decodeRx(buf, r, rx)) return;
      std::lock_guard<std::mutex> g(mu);
      if (rx.seq != down_done + 1) return; // a copy, or after a gap: the hub sends again
      down_done = rx.seq;
      uint64_t now = std::max(vnow.load(), rx.instant);
      vnow.store(now);
      // Granted together with the sender, this station may have run past the frame's start.
      chip.frameArrived(airFrame(rx), now, rx.instant);
      vt_dirty = true;
      // From here on the station is busy: no report may claim otherwise.
      waiting = false;
      events++;
    } else if (h.type == WIRE_GRANT) {
      Grant gr;
      if (!decodeGrant(buf, r, gr)) return;
      std::lock_guard<std::mutex> g(mu);
      if (gr.seq != down_done + 1) return;
      down_done = gr.seq;
      vnow.store(std::max(vnow.load(), gr.instant));
      waiting = false;
      events++;
    } else if (h.type == WIRE_SYNC) {
      SyncReport sr;
      if (!decodeSync(buf, r, sr)) return;
      std::vector<UpMsg> again;
      uint8_t idle_buf[WIRE_MAX];
      size_t idle_n = 0;
      {
        std::lock_guard<std::mutex> g(mu);
        uint32_t first = sr.up_received + 1;
        if (up_seq >= UP_RING && first + UP_RING <= up_seq) first = up_seq - UP_RING + 1;
        for (uint32_t q = first; q <= up_seq; q++) again.push_back(up_ring[q % UP_RING]);
        if (waiting) idle_n = idleReport(idle_buf, waiting_for);
      }
      for (const UpMsg& m : again) sendto(sock, m.buf, m.len, 0, (const sockaddr*)&hub, sizeof hub);
      if (idle_n) sendto(sock, idle_buf, idle_n, 0, (const sockaddr*)&hub, sizeof hub);
    }
  }

  void welcome(const Welcome& w) {
    chip.setNoiseFloor(w.noise_floor_dd == INT16_MIN ? NAN : w.noise_floor_dd / 10.0);
    keepalive_ms = std::max<uint16_t>(w.keepalive_ms, 50);
  }

  void receive() {
    uint8_t buf[WIRE_MAX + 1];
    for (;;) {
      sockaddr_in from{};
      ssize_t r;
      uint64_t arrived = 0;
      if (vt) {
        socklen_t fl = sizeof from;
        r = recvfrom(sock, buf, sizeof buf, MSG_DONTWAIT, (sockaddr*)&from, &fl);
      } else {
        r = recvStamped(sock, buf, sizeof buf, from, arrived);
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!sameAddr(from, hub)) continue;
      WireHeader h;
      if (vt) {
        if (!decodeHeaderAny(buf, (size_t)r, h) || h.station != station) continue;
        if (h.type != WIRE_WELCOME) {
          receiveVt(h, buf, (size_t)r);
          continue;
        }
      } else if (!decodeHeader(buf, (size_t)r, h) || h.station != station) {
        continue;
      }
      if (h.type == WIRE_RX) {
        RxFrame rx;
        if (!decodeRx(buf, (size_t)r, rx)) continue;
        AirFrame f = airFrame(rx);
        std::lock_guard<std::mutex> g(mu);
        chip.frameArrived(f, nowUs(), arrived);
      } else if (h.type == WIRE_WELCOME) {
        Welcome w;
        if (!decodeWelcome(buf, (size_t)r, w)) continue;
        std::lock_guard<std::mutex> g(mu);
        welcome(w);
      }
    }
  }

  // Virtual time: the main thread runs the chip and reads the socket (the
  // hub sends only in answer to its reports, so nothing waits for it
  // otherwise); this thread only keeps the station alive on real time.
  void runVt() {
    uint64_t next_hello = nowUs() + keepalive_ms * 1000u;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (stop) return;
      }
      uint64_t now = nowUs();
      if (now >= next_hello) {
        sendHello();
        next_hello = now + keepalive_ms * 1000u;
      }
      pollfd fd{efd, POLLIN, 0};
      int r = poll(&fd, 1, (int)((next_hello - now + 999) / 1000));
      if (r > 0) {
        uint64_t v;
        while (read(efd, &v, sizeof v) == (ssize_t)sizeof v) {
        }
      }
    }
  }

  void run() {
    if (vt) {
      runVt();
      return;
    }
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    std::vector<OutcomeReport> outs;
    uint64_t next_hello = sock >= 0 ? nowUs() + keepalive_ms * 1000u : UINT64_MAX;
    for (;;) {
      uint64_t now = nowUs();
      int busy, dio1;
      bool busy_changed, dio1_changed, pulse;
      uint64_t deadline;
      {
        std::lock_guard<std::mutex> g(mu);
        if (stop) return;
        wake_sent = false; // what follows sees every change made so far
        chip.advance(now);
        outs.clear();
        outs.swap(chip.outcomes_out);
        busy = chip.busy(now);
        dio1 = chip.dio1();
        busy_changed = busy != rep_busy;
        // Woken too late to see it high: still show the period as a pulse.
        pulse = busy_pulse && !busy && !rep_busy;
        busy_pulse = false;
        dio1_changed = dio1 != rep_dio1;
        rep_busy = busy;
        rep_dio1 = dio1;
        deadline = chip.nextDeadline();
        if (busy) deadline = std::min(deadline, chip.busyUntil());
        if (sock >= 0) deadline = std::min(deadline, next_hello);
        sleeping_until = deadline;
      }
      sendOutcomes(outs);
      if (pulse) {
        cb(ctx, ZORVIC_PIN_BUSY, 1);
        {
          std::lock_guard<std::mutex> g(mu);
          busy_reports++;
        }
        cv.notify_all();
        cb(ctx, ZORVIC_PIN_BUSY, 0);
      }
      if (busy_changed) {
        cb(ctx, ZORVIC_PIN_BUSY, busy);
        if (busy) {
          std::lock_guard<std::mutex> g(mu);
          busy_reports++;
        }
        cv.notify_all();
      }
      if (dio1_changed) cb(ctx, ZORVIC_PIN_DIO1, dio1);
      if (sock >= 0 && now >= next_hello) {
        sendHello();
        next_hello = now + keepalive_ms * 1000u;
        continue;
      }
      if (busy_changed || dio1_changed) continue; // time moved while calling out

      pollfd fds[2] = {{efd, POLLIN, 0}, {sock, POLLIN, 0}};
      timespec ts, *tsp = nullptr;
      if (deadline != UINT64_MAX) {
        uint64_t wait = deadline > now ? deadline - now : 0;
        ts.tv_sec = (time_t)(wait / 1000000u);
        ts.tv_nsec = (long)(wait % 1000000u) * 1000;
        tsp = &ts;
      }
      int r = ppoll(fds, sock >= 0 ? 2 : 1, tsp, nullptr);
      if (r <= 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        while (read(efd, &v, sizeof v) == (ssize_t)sizeof v) {
        }
      }
      if (sock >= 0 && fds[1].revents) receive();
    }
  }
};

ZORVIC_API int zorvic_station_open(int station_id, const char* bind_addr, const char* ether) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_station.sock >= 0) close(g_station.sock);
  g_station = StationConfig();
  g_station.id = station_id;
  g_station.bind = bind_addr ? bind_addr : "";
  if (!ether || !*ether) return 0; // alone on the air
  if (!parseEther(ether, g_station.hub)) return -1;
  int fd = openSocket(g_station.bind);
  if (fd < 0) return -1;
  g_station.vt = false;
  if (!handshake(fd, g_station.hub, (uint32_t)station_id, g_station.welcome, g_station.vt)) {
    close(fd);
    return -1;
  }
  g_station.alone = false;
  g_station.sock = fd;
  return 0;
}

ZORVIC_API zorvic_t* zorvic_open(int slot, zorvic_pin_fn pin, void* ctx) {
  if (slot < 0 || slot >= MAX_SLOTS || !pin) return nullptr;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_slots[slot]) return nullptr;
  ChipConfig cfg;
  cfg.tcxo_fitted = tcxoFitted();
  cfg.max_dbm = boardMaxDbm(getenv("QUORVEL_BOARD"));
  zorvic_t* c = new zorvic(cfg);
  c->slot = slot;
  c->station = (uint32_t)(g_station.id + slot);
  c->cb = pin;
  c->ctx = ctx;
  c->efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c->efd < 0) {
    delete c;
    return nullptr;
  }
  if (!g_station.alone) {
    c->hub = g_station.hub;
    Welcome w = g_station.welcome;
    if (slot == 0 && g_station.sock >= 0) {
      c->sock = g_station.sock;
      g_station.sock = -1;
    } else {
      c->sock = openSocket(g_station.bind);
      bool vt = g_station.vt;
      if (c->sock < 0 || !handshake(c->sock, c->hub, c->station, w, vt)) {
        if (c->sock >= 0) close(c->sock);
        close(c->efd);
        delete c;
        return nullptr;
      }
    }
    c->welcome(w);
    if (!g_station.vt) {
      // Real time: the kernel stamps each datagram as it comes in (receive()).
      int on = 1;
      setsockopt(c->sock, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    }
    if (g_station.vt) {
      c->vt = true;
      c->vnow.store(w.now);
      c->epoch = w.epoch;
      c->up_ring.resize(UP_RING);
      // Drawn from at the next reset; the node's driver resets the chip first.
      c->chip.seedRandom(w.chip_seed);
    }
  }
  c->th = std::thread([c] { c->run(); });
  g_slots[slot] = c;
  return c;
}

ZORVIC_API int zorvic_pin(zorvic_t* c, int pin) {
  if (!c) return 0;
  std::lock_guard<std::mutex> g(c->mu);
  if (pin == ZORVIC_PIN_BUSY) return c->rep_busy;
  if (pin == ZORVIC_PIN_DIO1) return c->rep_dio1;
  return 0;
}

ZORVIC_API void zorvic_transfer(zorvic_t* c, const uint8_t* out, size_t len, uint8_t* in) {
  if (!c || !in) return;
  if (c->vt) {
    std::vector<Sx1262::TxRequest> txs;
    {
      std::lock_guard<std::mutex> g(c->mu);
      spiTransfer(c->chip, out, in, len, c->vnow.load());
      txs.swap(c->chip.tx_out);
      c->vt_dirty = true;
    }
    c->sendTx(txs);
    c->pollVt();
    return;
  }
  std::vector<Sx1262::TxRequest> txs;
  bool wake;
  uint64_t busy_until, reports;
  {
    std::lock_guard<std::mutex> g(c->mu);
    uint64_t now = nowUs();
    spiTransfer(c->chip, out, in, len, now);
    txs.swap(c->chip.tx_out);
    busy_until = c->chip.busyUntil();
    reports = c->busy_reports;
    // BUSY already shown high stays so until the period ends: no need to wait.
    bool long_busy = busy_until >= now + BUSY_REPORT_MIN_US && !c->rep_busy;
    if (long_busy) c->busy_pulse = true;
    wake = long_busy || c->chip.dio1() != c->rep_dio1 || c->chip.nextDeadline() < c->sleeping_until ||
           !c->chip.outcomes_out.empty();
    // One wake covers every transfer until the thread has looked again.
    wake = wake && !c->wake_sent;
    if (wake) c->wake_sent = true;
    if (!long_busy) busy_until = 0;
  }
  c->sendTx(txs);
  if (wake) c->wake();
  if (busy_until) {
    // Long operations: return once BUSY has been reported high.
    std::unique_lock<std::mutex> g(c->mu);
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    c->cv.wait_until(g, limit, [&] { return c->busy_reports != reports || c->stop; });
  }
}

ZORVIC_API void zorvic_reset(zorvic_t* c) {
  if (!c) return;
  if (c->vt) {
    {
      std::lock_guard<std::mutex> g(c->mu);
      c->chip.reset(c->vnow.load());
      c->vt_dirty = true;
    }
    c->pollVt();
    return;
  }
  uint64_t reports;
  bool wait = true;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->chip.reset(nowUs());
    if (c->rep_busy) {
      wait = false;
    } else {
      c->busy_pulse = true;
    }
    reports = c->busy_reports;
  }
  c->wake();
  if (!wait) return;
  std::unique_lock<std::mutex> g(c->mu);
  c->cv.wait_until(g, std::chrono::steady_clock::now() + std::chrono::milliseconds(100),
                   [&] { return c->busy_reports != reports || c->stop; });
}

ZORVIC_API void zorvic_close(zorvic_t* c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> g(c->mu);
    c->stop = true;
  }
  c->cv.notify_all();
  c->wake();
  c->th.join();
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_slots[c->slot] == c) g_slots[c->slot] = nullptr;
  }
  if (c->sock >= 0) close(c->sock);
  close(c->efd);
  delete c;
}

namespace {
zorvic_t* vtChip() {
  std::lock_guard<std::mutex> g(g_mu);
  zorvic_t* c = g_slots[0];
  return c && c->vt ? c : nullptr;
}
} // namespace

ZORVIC_API int zorvic_vt_active(void) { return vtChip() ? 1 : 0; }

ZORVIC_API uint64_t zorvic_vt_now(uint64_t step) {
  zorvic_t* c = vtChip();
  return c ? c->vnow.fetch_add(step) : 0;
}

ZORVIC_API uint64_t zorvic_vt_epoch(void) {
  zorvic_t* c = vtChip();
  return c ? c->epoch : 0;
}

ZORVIC_API void zorvic_vt_poll(void) {
  zorvic_t* c = vtChip();
  if (c) c->pollVt();
}

ZORVIC_API void zorvic_vt_idle(uint64_t until, int wake_fd) {
  zorvic_t* c = vtChip();
  if (!c) return;
  for (;;) {
    uint64_t seen, due = 0;
    bool early;
    {
      std::lock_guard<std::mutex> g(c->mu);
      seen = c->events;
    }
    // What came while the node worked (after a console wake) counts first.
    c->receive();
    {
      std::lock_guard<std::mutex> g(c->mu);
      early = c->events != seen;
      if (!early) {
        uint64_t now = c->vnow.load();
        if (until <= now) return;
        due = std::min(until, c->chip.nextDeadline());
        if (c->chip.busy(now)) due = std::min(due, c->chip.busyUntil());
        if (due <= now) return; // the chip has work now: the caller polls it
      }
    }
    if (early) {
      c->pollVt();
      if (wake_fd >= 0) return;
      continue;
    }
    if (c->awaitGrant(due, wake_fd, seen)) {
      // Woken by the console: the hub's clock may be past ours (a held
      // clock, a station that slept long), so ask to go on at its instant.
      {
        std::lock_guard<std::mutex> g(c->mu);
        seen = c->events;
      }
      c->awaitGrant(c->vnow.load(), -1, seen);
    }
    c->pollVt();
    if (wake_fd >= 0) return; // an idle wait ends with any event
  }
}
