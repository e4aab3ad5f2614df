#pragma once
// A scripted SX1262 behind the framework's SPI device: it records every
// frame, answers the read commands at the datasheet's data positions, keeps
// IRQ status and masks, and drives the BUSY and DIO1 pins of the test.
#include <PortduinoGPIO.h>
#include <SPI.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

struct FakeSx1262 : SPIChip {
  enum : uint8_t { MODE_SLEEP = 0x0, MODE_STBY_RC = 0x2, MODE_STBY_XOSC = 0x3, MODE_RX = 0x5, MODE_TX = 0x6 };

  // behaviour switches
  bool present = true;          // false: the bus answers zeros
  bool tcxoFitted = true;       // false: oscillator commands fail once the TCXO is configured
  bool busyStuck = false;       // BUSY never falls
  int busyReadsPerFrame = 2;    // BUSY reads high this many times after each frame
  std::map<uint8_t, int> reject; // opcode -> how many times to answer it with a processing error
  bool cadBusy = false;

  // chip state
  uint8_t mode = MODE_STBY_RC;
  uint8_t cmdStatus = 0x1;
  bool tcxoSet = false;
  uint16_t devErrors = 0;
  uint16_t irq = 0, irqMask = 0, dio1Mask = 0;
  std::map<uint16_t, uint8_t> regs;
  uint8_t buffer[256] = {};
  uint8_t rxLen = 0, rxStart = 0;
  uint8_t pktRssi = 0, signalRssi = 0, rssiInst = 240;
  int8_t pktSnr = 0;

  // observations
  std::vector<std::vector<uint8_t>> frames;
  int busyViolations = 0;
  int resets = 0;
  int busyLeft = 0;

  bool dio1() const { return (irq & dio1Mask) != 0; }
  bool busyRead() {
    if (busyStuck) return true;
    if (busyLeft > 0) {
      busyLeft--;
      return true;
    }
    return false;
  }
  void raise(uint16_t bits) { irq |= bits & irqMask; }
  void hardReset() {
    resets++;
    mode = MODE_STBY_RC;
    cmdStatus = 0x1;
    tcxoSet = false;
    devErrors = 0;
    irq = irqMask = dio1Mask = 0;
    busyLeft = busyReadsPerFrame;
  }
  // A finished reception: `data` at buffer offset `start`.
  void deliver(const std::vector<uint8_t>& data, uint8_t start = 0x80, bool crcErr = false) {
    for (size_t i = 0; i < data.size(); i++) buffer[(start + i) & 0xFF] = data[i];
    rxLen = (uint8_t)data.size();
    rxStart = start;
    raise(0x0002 | (crcErr ? 0x0040 : 0));
  }
  void clearFrames() { frames.clear(); }

  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    if (!present) {
      memset(in, 0, len);
      return 0;
    }
    if (busyLeft > 0 || busyStuck) busyViolations++;
    frames.emplace_back(out, out + len);
    std::vector<uint8_t> o(out, out + len);
    const uint8_t st = (uint8_t)((mode << 4) | (cmdStatus << 1)); // as it stood before this frame
    std::vector<uint8_t> r(len, st);
    if (mode == MODE_SLEEP) mode = MODE_STBY_RC; // the frame wakes it
    cmdStatus = handle(o, r);
    auto it = reject.find(o[0]);
    if (it != reject.end() && it->second > 0) {
      it->second--;
      cmdStatus = 0x4;
    }
    memcpy(in, r.data(), len);
    busyLeft = busyReadsPerFrame;
    return 0;
  }

  uint8_t handle(const std::vector<uint8_t>& o, std::vector<uint8_t>& r) {
    auto p = [&](size_t i) -> uint8_t { return i < o.size() ? o[i] : 0; };
    auto put = [&](size_t i, uint8_t v) {
      if (i < r.size()) r[i] = v;
    };
    bool needsOsc = false;
    switch (o[0]) {
    case 0x80: mode = p(1) ? MODE_STBY_XOSC : MODE_STBY_RC; needsOsc = p(1) != 0; break;
    case 0x84: mode = MODE_SLEEP; break;
    case 0x97: tcxoSet = true; break;
    case 0x89: case 0x98: needsOsc = true; break;
    case 0x83: needsOsc = true; mode = MODE_TX; break;
    case 0x82: needsOsc = true; mode = MODE_RX; break;
    case 0xC5:
      needsOsc = true;
      raise(0x0080 | (cadBusy ? 0x0100 : 0));
      mode = MODE_STBY_RC;
      break;
    case 0x17: put(2, (uint8_t)(devErrors >> 8)); put(3, (uint8_t)devErrors); break;
    case 0x07: devErrors = 0; break;
    case 0x12: put(2, (uint8_t)(irq >> 8)); put(3, (uint8_t)irq); break;
    case 0x02: irq &= (uint16_t)~((p(1) << 8) | p(2)); break;
    case 0x08:
      irqMask = (uint16_t)((p(1) << 8) | p(2));
      dio1Mask = (uint16_t)((p(3) << 8) | p(4));
      break;
    case 0x0D:
      for (size_t i = 3; i < o.size(); i++) regs[(uint16_t)(((p(1) << 8) | p(2)) + i - 3)] = o[i];
      break;
    case 0x1D:
      for (size_t i = 4; i < r.size(); i++) r[i] = regs[(uint16_t)(((p(1) << 8) | p(2)) + i - 4)];
      break;
    case 0x0E:
      for (size_t i = 2; i < o.size(); i++) buffer[(p(1) + i - 2) & 0xFF] = o[i];
      break;
    case 0x1E:
      for (size_t i = 3; i < r.size(); i++) r[i] = buffer[(p(1) + i - 3) & 0xFF];
      break;
    case 0x13: put(2, rxLen); put(3, rxStart); break;
    case 0x14: put(2, pktRssi); put(3, (uint8_t)pktSnr); put(4, signalRssi); break;
    case 0x15: put(2, rssiInst); break;
    default: break;
    }
    if (needsOsc && tcxoSet && !tcxoFitted) {
      devErrors |= 0x0020;
      return 0x5;
    }
    return 0x1;
  }

  // Index of the first frame at or after `from` equal to `f`, or -1.
  int find(const std::vector<uint8_t>& f, size_t from = 0) const {
    for (size_t i = from; i < frames.size(); i++)
      if (frames[i] == f) return (int)i;
    return -1;
  }
  int count(const std::vector<uint8_t>& f) const {
    int n = 0;
    for (auto& x : frames) n += x == f;
    return n;
  }
  int countOpcode(uint8_t op) const {
    int n = 0;
    for (auto& x : frames) n += !x.empty() && x[0] == op;
    return n;
  }
  // True when the frames appear in this order (others may come between).
  bool inOrder(const std::vector<std::vector<uint8_t>>& seq) const {
    size_t at = 0;
    for (auto& f : seq) {
      int i = find(f, at);
      if (i < 0) return false;
      at = (size_t)i + 1;
    }
    return true;
  }
};

// The four radio lines as framework pins, tied to the fake.
struct FakeBusyPin : GPIOPin {
  FakeSx1262* chip;
  FakeBusyPin(pin_size_t n, FakeSx1262* c) : GPIOPin(n, "BUSY", true), chip(c) {}
  PinLevel readPinHardware() override { return chip->busyRead() ? HIGH : LOW; }
};
struct FakeDio1Pin : GPIOPin {
  FakeSx1262* chip;
  FakeDio1Pin(pin_size_t n, FakeSx1262* c) : GPIOPin(n, "DIO1", true), chip(c) {}
  PinLevel readPinHardware() override { return chip->dio1() ? HIGH : LOW; }
};
struct FakeResetPin : GPIOPin {
  FakeSx1262* chip;
  PinLevel last = HIGH;
  FakeResetPin(pin_size_t n, FakeSx1262* c) : GPIOPin(n, "RESET", true), chip(c) {}
  void writePin(PinLevel l) override {
    if (l == HIGH && last == LOW) chip->hardReset();
    last = l;
    GPIOPin::writePin(l);
  }
};
