#pragma once
// Drives simulated chips with raw SX1262 frames, and runs the hub as a process.
#include "zorvic_sx1262.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

enum : uint16_t {
  TX_DONE = 0x0001, RX_DONE = 0x0002, PREAMBLE = 0x0004, HEADER_VALID = 0x0010, CRC_ERR = 0x0040,
  CAD_DONE = 0x0080, CAD_DETECTED = 0x0100, TIMEOUT = 0x0200, IRQ_ALL = 0x03FF,
};
enum : uint8_t { BW125 = 0x04, BW250 = 0x05, BW500 = 0x06 };

inline uint8_t cmdStatus(uint8_t status) { return (status >> 1) & 7; }
inline uint8_t chipMode(uint8_t status) { return (status >> 4) & 7; }

class TestChip {
public:
  TestChip() = default;
  TestChip(const TestChip&) = delete;
  ~TestChip() { close(); }

  bool open(int slot) {
    h = zorvic_open(slot, &TestChip::onPin, this);
    return h != nullptr;
  }
  void close() {
    if (h) zorvic_close(h);
    h = nullptr;
  }

  Bytes xfer(Bytes out) {
    Bytes in(out.size(), 0xEE);
    zorvic_transfer(h, out.data(), out.size(), in.data());
    return in;
  }
  uint8_t status() { return xfer({0xC0, 0x00})[1]; }

  // LoRa at `mhz`, explicit header, CRC on, IRQs latched, RxDone/TxDone/CadDone on DIO1.
  void lora(double mhz, uint8_t sf, uint8_t bw, uint16_t preamble = 8) {
    xfer({0x80, 0x00});
    xfer({0x8A, 0x01});
    uint32_t f = (uint32_t)std::llround(mhz * 1e6 * 33554432.0 / 32e6);
    xfer({0x86, (uint8_t)(f >> 24), (uint8_t)(f >> 16), (uint8_t)(f >> 8), (uint8_t)f});
    xfer({0x8B, sf, bw, 0x01, 0x00});
    pre = preamble;
    packetParams(255);
    xfer({0x8F, 0x00, 0x00});
    xfer({0x08, 0x03, 0xFF, 0x00, 0x83, 0x00, 0x00, 0x00, 0x00});
  }
  void packetParams(uint8_t len, bool crc = true) {
    xfer({0x8C, (uint8_t)(pre >> 8), (uint8_t)pre, 0x00, len, (uint8_t)(crc ? 1 : 0), 0x00});
  }
  void send(const Bytes& payload) {
    Bytes w(payload.size() + 2, 0x00);
    w[0] = 0x0E;
    std::copy(payload.begin(), payload.end(), w.begin() + 2);
    xfer(w);
    packetParams((uint8_t)payload.size());
    xfer({0x83, 0x00, 0x00, 0x00});
  }
  void listen() {
    clearIrq();
    xfer({0x82, 0xFF, 0xFF, 0xFF});
  }
  uint16_t irq() {
    Bytes in = xfer({0x12, 0, 0, 0});
    return (uint16_t)((in[2] << 8) | in[3]);
  }
  // Clears every IRQ and waits until the fall of DIO1 has been reported.
  void clearIrq() {
    xfer({0x02, 0x03, 0xFF});
    std::unique_lock<std::mutex> g(mu);
    cv.wait_for(g, std::chrono::milliseconds(500), [&] { return dio1 == 0; });
  }
  Bytes packet() {
    Bytes st = xfer({0x13, 0, 0, 0});
    Bytes rd{0x1E, st[3], 0};
    rd.resize(3 + st[2], 0);
    Bytes in = xfer(rd);
    return Bytes(in.begin() + 3, in.end());
  }
  void packetStatus(double& rssi, double& snr) {
    Bytes in = xfer({0x14, 0, 0, 0, 0});
    rssi = -in[2] / 2.0;
    snr = (int8_t)in[3] / 4.0;
  }
  double rssiInst() { return -xfer({0x15, 0, 0})[2] / 2.0; }

  // Waits for the pin callback to report DIO1 high.
  bool waitDio1(int ms) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return dio1 == 1; });
  }
  bool waitBusyLow(int ms) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return busy == 0; });
  }

  zorvic_t* h = nullptr;
  uint16_t pre = 8;
  std::mutex mu;
  std::condition_variable cv;
  int dio1 = 0, busy = 0, dio1_rises = 0, busy_rises = 0;
  std::chrono::steady_clock::time_point dio1_at;

private:
  static void onPin(void* ctx, int pin, int level) {
    auto* c = static_cast<TestChip*>(ctx);
    {
      std::lock_guard<std::mutex> g(c->mu);
      if (pin == ZORVIC_PIN_DIO1) {
        if (level && !c->dio1) {
          c->dio1_rises++;
          c->dio1_at = std::chrono::steady_clock::now();
        }
        c->dio1 = level;
      } else if (pin == ZORVIC_PIN_BUSY) {
        if (level && !c->busy) c->busy_rises++;
        c->busy = level;
      }
    }
    c->cv.notify_all();
  }
};

// The hub program on an ephemeral port, in a temporary directory of its own.
class HubProcess {
public:
  ~HubProcess() {
    stop();
    if (!dir.empty()) {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }

  bool start(uint16_t want_port = 0, std::vector<std::string> extra = {}) {
    if (dir.empty()) {
      char tmpl[] = "/tmp/zorvic-ether-test-XXXXXX";
      if (!mkdtemp(tmpl)) return false;
      dir = tmpl;
    }
    std::string port_file = dir + "/port";
    unlink(port_file.c_str());
    std::string p = std::to_string(want_port);
    std::string trace = dir + "/trace.jsonl";
    std::vector<std::string> args{ZORVIC_ETHER_BIN, "--port", p, "--port-file", port_file, "--trace", trace};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(ZORVIC_ETHER_BIN, argv.data());
      _exit(127);
    }
    for (int i = 0; i < 300; i++) {
      std::ifstream in(port_file);
      unsigned v = 0;
      if (in >> v) {
        port = (uint16_t)v;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }

  std::string ether() const { return "127.0.0.1:" + std::to_string(port); }
  std::string tracePath() const { return dir + "/trace.jsonl"; }

  // One control command; empty when the hub does not answer.
  std::string control(const std::string& cmd) { return datagram(Bytes(cmd.begin(), cmd.end())); }
  std::string datagram(const Bytes& d) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, (sockaddr*)&a, sizeof a);
    pollfd p{fd, POLLIN, 0};
    std::string reply;
    if (poll(&p, 1, 1000) > 0) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) reply.assign(buf, (size_t)n);
    }
    ::close(fd);
    return reply;
  }
  // The value of one counter line ("name value").
  long counter(const std::string& name) {
    std::string all = control("counters");
    size_t at = all.find("\n" + name + " ");
    if (all.rfind(name + " ", 0) == 0) at = 0;
    else if (at != std::string::npos) at++;
    else return -1;
    return atol(all.c_str() + at + name.size() + 1);
  }

  pid_t pid = -1;
  uint16_t port = 0;
  std::string dir;
};

} // namespace simtest
