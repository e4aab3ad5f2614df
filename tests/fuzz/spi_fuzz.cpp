// The simulated SX1262 as its driver talks to it: a stream of whole SPI
// frames with resets, arriving frames and the passing of time between them,
// and the board description the chip reads its power cap from. A fresh
// chip per input; the chip's clock is the input's own.
#include <sx1262.h>

#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"

namespace {
constexpr int MAX_STEPS = 128;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  zsim::ChipConfig cfg;
  cfg.tcxo_fitted = in.byte() & 1;
  zsim::Sx1262 chip(cfg);
  uint64_t now = 1000;
  chip.reset(now);
  for (int step = 0; step < MAX_STEPS && !in.empty(); step++) {
    uint8_t op = in.byte();
    switch (op & 0x03) {
    case 0:
    case 1: { // one SPI frame
      std::vector<uint8_t> out = in.sized();
      std::vector<uint8_t> back(out.size() + 1, 0xEE);
      chip.spi(out.data(), back.data(), out.size(), now);
      if (back[out.size()] != 0xEE) abort(); // wrote past the frame
      break;
    }
    case 2: { // a frame starts to arrive
      zsim::AirFrame f;
      f.tx_id = in.u32();
      f.from = in.byte();
      f.mod.freq_hz = 869525000u + (uint32_t)(int8_t)in.byte() * 1000u;
      f.mod.bw_hz = 62500u << (in.byte() % 4);
      f.mod.sf = (uint8_t)(5 + in.byte() % 8);
      f.mod.cr = (uint8_t)(5 + in.byte() % 4);
      f.mod.flags = in.byte();
      f.mod.preamble = in.u16();
      f.mod.sync = in.u16();
      f.mod.airtime_us = in.u32() % 5000000u;
      f.rssi = -(double)in.byte() / 2.0;
      f.snr = (int8_t)in.byte() / 4.0;
      f.start = now;
      f.end = now + f.mod.airtime_us;
      std::vector<uint8_t> bytes = in.sized();
      f.len = (uint8_t)bytes.size();
      if (!bytes.empty()) memcpy(f.data, bytes.data(), bytes.size());
      chip.frameArrived(f, now);
      break;
    }
    default:
      if (op & 0x04) chip.reset(now);
      else if (op & 0x08) chip.setNoiseFloor(-(double)in.byte());
      else zsim::boardMaxDbm(in.line().c_str());
      break;
    }
    // Time passes: a little, or up to the chip's next event.
    uint64_t next = chip.nextDeadline();
    uint64_t wait = in.u16();
    if ((op & 0x80) && next != UINT64_MAX && next > now && next - now < 60000000u) wait = next - now;
    now += wait;
    chip.advance(now);
    chip.busy(now);
    chip.dio1();
    chip.rssiInstant(now);
    chip.tx_out.clear();
    chip.outcomes_out.clear();
  }
  return 0;
}
