/*
 * Lets a test play the host processor of a simulated radio: each TestChip method builds command
 * bytes, passes them through zorvic_transfer and decodes what comes back. Pin levels take another
 * path, arriving through a callback that stores them under a mutex and wakes the wait methods. A
 * test calls open first, then lora, then send or listen, and after waitDio1 reads irq and packet.
 */
#pragma once
// Drives simulated chips with raw SX1262 frames through the library's C API.
#include "WaitFor.h"
#include "zorvic_sx1262.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

// These are bits of the word irq() returns and can be combined: the DIO1 mask 0x0083 in lora() is
// TX_DONE | RX_DONE | CAD_DONE.
enum : uint16_t {
  TX_DONE = 0x0001, RX_DONE = 0x0002, PREAMBLE = 0x0004, HEADER_VALID = 0x0010, CRC_ERR = 0x0040,
  CAD_DONE = 0x0080, CAD_DETECTED = 0x0100, TIMEOUT = 0x0200, IRQ_ALL = 0x03FF,
};
enum : uint8_t { BW125 = 0x04, BW250 = 0x05, BW500 = 0x06 };

using test_support::waitFor;

// Both fields share one status byte: 0x22 holds chip mode 2 in bits 6 to 4 and command status 1 in
// bits 3 to 1.
inline uint8_t cmdStatus(uint8_t status) { return (status >> 1) & 7; }
inline uint8_t chipMode(uint8_t status) { return (status >> 4) & 7; }

class TestChip {
public:
  TestChip() = default;
  // The object's address is the callback context given to zorvic_open, so a copy would share the
  // handle while pin reports still went to the first object.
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
    // The chip counts frequency in steps of 32 MHz / 2^25: 869.618 MHz becomes 911860564, or
    // 0x3659E354, sent high byte first.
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
  // The payload must fit in 255 bytes, as its length is cast to one byte. That length stays set
  // afterwards until packetParams or lora changes it.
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
    // st[2] is the packet's length and st[3] its start in the buffer. Three bytes precede the data
    // in the answer, so 10 bytes need a transfer of 13.
    Bytes rd{0x1E, st[3], 0};
    rd.resize(3 + st[2], 0);
    Bytes in = xfer(rd);
    return Bytes(in.begin() + 3, in.end());
  }
  void packetStatus(double& rssi, double& snr) {
    Bytes in = xfer({0x14, 0, 0, 0, 0});
    // A raw 180 means -90 dBm. SNR is signed quarter decibels, so 0xE2 is -30 and gives -7.5 dB.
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
  // The next DIO1 rise holds the chip's thread in the callback this long: a
  // station late to read its socket on a loaded host.
  std::atomic<int> stall_on_dio1_ms{0};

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
    if (pin == ZORVIC_PIN_DIO1 && level) {
      // The exchange makes the stall happen once. Sleeping after the lock is released lets the
      // waiting test go on meanwhile.
      int ms = c->stall_on_dio1_ms.exchange(0);
      if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
};

} // namespace simtest
