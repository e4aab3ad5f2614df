// The hub's CPU per transmission on a grid of positioned stations (1 km
// apart, each hearing its four neighbours, as `quorvel grid` writes it), in
// process: a compact trace to /dev/null and an outbox that only counts.
// Arguments: stations, and whether the receivers are found through the cells.
#include "fan_out.h"
#include "hub_fakes.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

class CountingOutbox : public zsim::Outbox {
public:
  void send(const uint8_t*, size_t, const sockaddr_in&) override { sent++; }
  void flush() override {}
  void reply(const char*, size_t, const sockaddr_in&) override {}
  uint64_t sent = 0;
};

void BM_HubTransmissionOnGrid(benchmark::State& state) {
  const uint32_t n = (uint32_t)state.range(0);
  zsim::HubCounters c;
  zsim::LinkModel model;
  zsim::StationRegistry reg{c};
  // SF7 at 500 kHz: 5 dB above the threshold at 1 km.
  hubtest::modelCommand(model, "noise_floor -111");
  hubtest::modelCommand(model, "path_loss 4 15.5");
  uint32_t cols = (uint32_t)std::ceil(std::sqrt((double)n));
  for (uint32_t id = 1; id <= n; id++) {
    reg.hello(id, hubtest::addrOf(id), 0);
    hubtest::modelCommand(model, "station " + std::to_string(id) + " " + std::to_string((id - 1) % cols * 1000) + " " +
                       std::to_string((id - 1) / cols * 1000));
  }
  FILE* null = fopen("/dev/null", "w");
  zsim::HubTrace trace;
  trace.setFile(null);
  zsim::FanOut air(reg, model, trace, c);
  air.useCells(state.range(1) != 0);
  CountingOutbox out;
  zsim::RealTimeDelivery delivery(out, 1);
  std::vector<uint8_t> payload(40, 0x5A);
  zsim::TxFrame f = hubtest::frame(payload);
  uint32_t sender = 0;
  for (auto _ : state) {
    sender = sender % n + 1;
    air.air(sender, f, 0, delivery);
  }
  state.counters["rx_per_tx"] = (double)out.sent / (double)state.iterations();
  fclose(null);
}

BENCHMARK(BM_HubTransmissionOnGrid)
    ->ArgNames({"stations", "cells"})
    ->ArgsProduct({{250, 1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

} // namespace
