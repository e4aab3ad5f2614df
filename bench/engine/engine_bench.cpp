// CPU cost of the two commonest decisions of a repeater: relaying a flood
// packet meant for someone else, and checking and relaying an advert. Each
// iteration is one dispatcher pass over one fresh frame: parse, seen check,
// routing decision, queueing the relay.
#include <benchmark/benchmark.h>

#include <cstring>

#include "EngineFixture.h"

using namespace enginetest;

namespace {

// Hands out one frame per call without copying containers.
class BenchRadio : public FakeRadio {
public:
  using FakeRadio::FakeRadio;
  const std::vector<uint8_t>* next = nullptr;
  int recvRaw(uint8_t* bytes, int sz) override {
    if (!next) return 0;
    int n = (int)next->size() < sz ? (int)next->size() : sz;
    memcpy(bytes, next->data(), n);
    next = nullptr;
    return n;
  }
};

struct BenchNode {
  FakeClock clock;
  SeededRNG rng{7};
  FakeRTC rtc;
  BenchRadio radio{clock};
  StaticPoolPacketManager pool{32};
  SimpleMeshTables tables;
  TestMesh node{radio, clock, rng, rtc, pool, tables};
  BenchNode() {
    node.self_id = mesh::LocalIdentity(&rng);
    node.retransmit_delay = 5000; // queued, not sent within the pass
    node.begin();
  }
  void pass(const std::vector<uint8_t>& frame) {
    radio.next = &frame;
    node.loop();
    while (pool.getOutboundTotal() > 0) pool.free(pool.removeOutboundByIdx(0));
  }
};

std::vector<uint8_t> toFrame(mesh::Packet* p, uint8_t path_len, const uint8_t* path) {
  p->header = (uint8_t)((p->header & ~0x03) | ROUTE_FLOOD);
  p->path_len = path_len;
  memcpy(p->path, path, path_len & 0x3F);
  uint8_t raw[255];
  int n = p->writeTo(raw);
  return std::vector<uint8_t>(raw, raw + n);
}

// More distinct frames than the seen table remembers, so each one is new.
constexpr int FRAMES = 1024;

void BM_FloodRelayDecision(benchmark::State& state) {
  BenchNode n;
  Rig peer(99);
  mesh::LocalIdentity stranger(&peer.rng);
  uint8_t secret[32] = {};
  uint8_t text[40];
  const uint8_t path[] = {0x11, 0x22, 0x33};
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < FRAMES; i++) {
    memset(text, i & 0xFF, sizeof(text));
    text[0] = (uint8_t)(i >> 8);
    mesh::Packet* p = peer.node.createDatagram(PAYLOAD_TEXT, stranger, secret, text, sizeof(text));
    frames.push_back(toFrame(p, 3, path));
    peer.pool.free(p);
  }
  size_t i = 0;
  for (auto _ : state) n.pass(frames[i++ % FRAMES]);
  state.counters["frame_bytes"] = (double)frames[0].size();
  if (n.node.getNumRecvFlood() != state.iterations()) state.SkipWithError("frames not received");
}
BENCHMARK(BM_FloodRelayDecision);

void BM_AdvertVerifyAndRelay(benchmark::State& state) {
  BenchNode n;
  Rig peer(99);
  // A repeater's usual app data: type, position and name.
  const uint8_t app[] = {0x92, 1, 2, 3, 4, 5, 6, 7, 8, 'R', 'e', 'p', 'e', 'a', 't', 'e', 'r'};
  const uint8_t path[] = {0x11, 0x22};
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < FRAMES; i++) {
    peer.rtc.t++;
    mesh::Packet* p = peer.node.createAdvert(peer.node.self_id, app, sizeof(app));
    frames.push_back(toFrame(p, 2, path));
    peer.pool.free(p);
  }
  size_t i = 0;
  for (auto _ : state) n.pass(frames[i++ % FRAMES]);
  state.counters["frame_bytes"] = (double)frames[0].size();
  if (n.node.adverts.size() != (size_t)state.iterations()) state.SkipWithError("adverts not verified");
  n.node.adverts.clear();
}
BENCHMARK(BM_AdvertVerifyAndRelay);

} // namespace
