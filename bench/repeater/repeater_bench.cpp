// CPU cost of the repeater's own part of relaying a flood: classifying its
// region (one transport code per known region for a scoped flood), the hop
// limits and loop detection, on top of the core's routing. Each iteration
// hands one fresh packet to the node, as the dispatcher does, and drops the
// queued relay again.
#include <benchmark/benchmark.h>

#include <string>

#include "RepeaterFixture.h"

using namespace repeater_test;

namespace {

struct BenchRig : Rig {
  uint32_t serial = 0;
  BenchRig(int regions) {
    start();
    node.getNodePrefs()->loop_detect = 3; // strict: the whole path is scanned
    for (int i = 0; i < regions; i++) node.region_map.putRegion(("region" + std::to_string(i)).c_str(), 0, 0)->flags = 0;
  }
  // A flood that has travelled 10 hops, with a payload no copy has had before.
  mesh::Packet next(uint8_t route) {
    std::vector<uint8_t> path(10, 0x21);
    std::vector<uint8_t> payload(32, 0x5A);
    memcpy(payload.data(), &++serial, 4);
    return enginetest::makePacket(enginetest::hdr(route, PAYLOAD_GROUP_TEXT), 10, path, payload);
  }
};

// Packets prepared beforehand (the sender's work is not timed); more of
// them than the seen table remembers, so each one is new when it comes round.
constexpr int BATCH = 1024;

void relay(benchmark::State& state, BenchRig& rig, uint8_t route, const TransportKey* scope) {
  std::vector<mesh::Packet> batch;
  for (int i = 0; i < BATCH; i++) {
    batch.push_back(rig.next(route));
    if (scope) batch.back().transport_codes[0] = scope->calcTransportCode(&batch.back());
  }
  int i = 0;
  for (auto _ : state) {
    mesh::DispatcherAction a = rig.node.receive(batch[i]);
    if (a == mesh::ACTION_DROP) state.SkipWithError("not relayed");
    rig.node.dropOutbound();
    i = (i + 1) % BATCH;
  }
}

// A plain flood: the wildcard region, no codes to compute.
void BM_RelayUnscopedFlood(benchmark::State& state) {
  BenchRig rig(0);
  relay(state, rig, ROUTE_FLOOD, nullptr);
}
BENCHMARK(BM_RelayUnscopedFlood);

// A scoped flood of the last of N regions: N transport codes computed.
void BM_RelayScopedFlood(benchmark::State& state) {
  int n = (int)state.range(0);
  BenchRig rig(n);
  TransportKey key;
  rig.node.region_map.getTransportKeysFor(*rig.node.region_map.getByIdx(n - 1), &key, 1);
  relay(state, rig, ROUTE_SCOPED_FLOOD, &key);
}
BENCHMARK(BM_RelayScopedFlood)->Arg(1)->Arg(8)->Arg(32);

} // namespace
