#pragma once
// Fakes for the hub's pieces in process: an outbox that records what is
// sent, a monotonic clock the test sets, station addresses, a trace file
// read back whole and the link model's commands from a line.
#include "link_model.h"
#include "outbox.h"
#include "wire.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace hubtest {

struct Sent {
  std::vector<uint8_t> bytes;
  sockaddr_in to;
  uint8_t type() const { return bytes.size() > 3 ? bytes[3] : 0; }
  uint32_t station() const { return bytes[4] | bytes[5] << 8 | bytes[6] << 16 | (uint32_t)bytes[7] << 24; }
  uint16_t port() const { return ntohs(to.sin_port); }
};

class FakeOutbox : public zsim::Outbox {
public:
  void send(const uint8_t* buf, size_t len, const sockaddr_in& to) override {
    sent.push_back({std::vector<uint8_t>(buf, buf + len), to});
  }
  void flush() override { flushes++; }
  void reply(const char* text, size_t len, const sockaddr_in& to) override {
    replies.push_back(std::string(text, len));
    (void)to;
  }
  // What was sent of one type, and forgets everything sent.
  std::vector<Sent> take(uint8_t type = 0) {
    std::vector<Sent> out;
    for (Sent& s : sent)
      if (!type || s.type() == type) out.push_back(s);
    sent.clear();
    return out;
  }

  std::vector<Sent> sent;
  std::vector<std::string> replies;
  int flushes = 0;
};

// The test's monotonic clock, µs.
inline uint64_t g_now = 1000000;
inline uint64_t fakeNow() { return g_now; }
inline double fixedWall() { return 1766268000.5; }

// Station `id` lives at 127.0.0.1, port 10000 + id.
inline sockaddr_in addrOf(uint32_t id, uint32_t ip = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ip);
  a.sin_port = htons((uint16_t)(10000 + id));
  return a;
}

// One command line of the link model: its reply, or "" when it is not the model's.
inline std::string modelCommand(zsim::LinkModel& model, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  std::string reply;
  return model.command(w, reply) ? reply : "";
}

// A trace file read back whole.
class TraceFile {
public:
  TraceFile() : f(tmpfile()) {}
  ~TraceFile() { fclose(f); }
  std::string text() {
    fflush(f);
    std::string out;
    rewind(f);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    return out;
  }
  FILE* f;
};

// An SF7 / 500 kHz frame with CRC, as a chip sends it.
inline zsim::TxFrame frame(const std::vector<uint8_t>& payload, uint32_t seq = 1, uint64_t instant = 0) {
  zsim::TxFrame f;
  f.seq = seq;
  f.instant = instant;
  f.mod.freq_hz = 869618000;
  f.mod.bw_hz = 500000;
  f.mod.sf = 7;
  f.mod.cr = 5;
  f.mod.flags = zsim::MOD_CRC;
  f.mod.power_dbm = 22;
  f.mod.preamble = 8;
  f.mod.sync = 0x1424;
  f.len = (uint8_t)payload.size();
  f.data = payload.data();
  return f;
}

} // namespace hubtest
