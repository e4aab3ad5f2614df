// Per-packet costs of the protocol core: the baseline a node's load is judged against.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Identity.h"
#include "Packet.h"
#include "Utils.h"
#include <helpers/SimpleMeshTables.h>

namespace {

// Makes repeatable bytes, so identities are built from the same input in every run and timings
// stay comparable. Byte i is seed * 13 + i * 29, cut to eight bits: seed 1 gives 13, 42, 71.
class FixedRNG : public mesh::RNG {
public:
  explicit FixedRNG(uint8_t seed) : _seed(seed) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = (uint8_t)(_seed * 13 + i * 29);
    // Moves on so that the next call does not repeat this one: after seed 1 it starts at 26. The
    // seed wraps from 255 to 0.
    _seed++;
  }

private:
  uint8_t _seed;
};

// A scoped flood of 100 payload bytes that has collected three relay hashes.
int sampleFrame(uint8_t* frame) {
  mesh::Packet p;
  p.header = (uint8_t)((mesh::PAYLOAD_TEXT << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_SCOPED_FLOOD);
  p.transport_codes[0] = 0x1234;
  p.transport_codes[1] = 0;
  // Must agree with the path bytes filled in next: three hashes of one byte each.
  p.setPathHashSizeAndCount(1, 3);
  for (int i = 0; i < 3; i++) p.path[i] = (uint8_t)(0x10 + i);
  p.payload_len = 100;
  for (int i = 0; i < 100; i++) p.payload[i] = (uint8_t)i;
  return p.writeTo(frame);
}

void BM_FrameParse(benchmark::State& state) {
  uint8_t frame[255];
  int len = sampleFrame(frame);
  mesh::Packet p;
  for (auto _ : state) {
    // The same Packet is parsed into each time, so its construction is not timed. The clobber
    // below makes the compiler treat the fields written as used.
    benchmark::DoNotOptimize(p.readFrom(frame, (uint8_t)len));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameParse);

void BM_FrameWrite(benchmark::State& state) {
  uint8_t frame[255];
  int len = sampleFrame(frame);
  mesh::Packet p;
  p.readFrom(frame, (uint8_t)len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.writeTo(frame));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FrameWrite);

void BM_PacketHash(benchmark::State& state) {
  uint8_t frame[255];
  int len = sampleFrame(frame);
  mesh::Packet p;
  p.readFrom(frame, (uint8_t)len);
  uint8_t hash[mesh::PACKET_HASH_BYTES];
  for (auto _ : state) {
    p.calculatePacketHash(hash);
    benchmark::DoNotOptimize(hash);
  }
}
BENCHMARK(BM_PacketHash);

// A miss in a full table: hash plus a scan of all 160 slots, the cost of every new packet.
void BM_SeenLookupFullMiss(benchmark::State& state) {
  SimpleMeshTables table;
  mesh::Packet p;
  p.header = (uint8_t)((mesh::PAYLOAD_TEXT << mesh::PH_TYPE_SHIFT) | mesh::ROUTE_FLOOD);
  p.payload_len = 100;
  memset(p.payload, 0x5A, sizeof(p.payload));
  // The counter overwrites the first four payload bytes and the rest stay 0x5A, so the table is
  // given 160 different packets, numbered 0 to 159.
  for (uint32_t i = 0; i < 160; i++) {
    memcpy(p.payload, &i, sizeof(i));
    table.markSeen(&p);
  }
  // 1000 lies outside 0 to 159, so this payload was never marked. The loop only asks; marking the
  // packet as well would turn later passes into hits.
  uint32_t fresh = 1000;
  memcpy(p.payload, &fresh, sizeof(fresh));
  for (auto _ : state) benchmark::DoNotOptimize(table.wasSeen(&p));
}
BENCHMARK(BM_SeenLookupFullMiss);

void BM_Ed25519Sign(benchmark::State& state) {
  FixedRNG rng(1);
  mesh::LocalIdentity id(&rng);
  uint8_t msg[68], sig[64];  // advert: key, timestamp, app data
  memset(msg, 0x33, sizeof(msg));
  for (auto _ : state) {
    id.sign(sig, msg, sizeof(msg));
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  FixedRNG rng(1);
  mesh::LocalIdentity id(&rng);
  uint8_t msg[68], sig[64];
  memset(msg, 0x33, sizeof(msg));
  // Signed by the same identity over the same bytes, so the loop measures the accepting path.
  id.sign(sig, msg, sizeof(msg));
  for (auto _ : state) benchmark::DoNotOptimize(id.verify(sig, msg, sizeof(msg)));
}
BENCHMARK(BM_Ed25519Verify);

void BM_SharedSecret(benchmark::State& state) {
  // The seeds must differ, or both identities would be built from the same random bytes.
  FixedRNG ra(1), rb(2);
  mesh::LocalIdentity a(&ra), b(&rb);
  uint8_t secret[32];
  for (auto _ : state) {
    a.calcSharedSecret(secret, b);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_SharedSecret);

// A peer key off the curve, as a hostile request may carry: the conversion by formula.
void BM_SharedSecretOffCurveKey(benchmark::State& state) {
  FixedRNG ra(1);
  mesh::LocalIdentity a(&ra);
  uint8_t peer[32], secret[32];
  memset(peer, 0x42, sizeof(peer));
  // An Ed25519 key is little-endian with a sign in its top bit, so this is the most significant
  // byte. 0x05 leaves the sign clear and the value below the field prime.
  peer[31] = 0x05;
  for (auto _ : state) {
    a.calcSharedSecret(secret, peer);
    benchmark::DoNotOptimize(secret);
  }
}
BENCHMARK(BM_SharedSecretOffCurveKey);

void BM_EncryptThenMAC128(benchmark::State& state) {
  uint8_t secret[32], src[128], dest[2 + 128];
  memset(secret, 0x11, sizeof(secret));
  memset(src, 0x22, sizeof(src));
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::encryptThenMAC(secret, dest, src, sizeof(src)));
}
BENCHMARK(BM_EncryptThenMAC128);

void BM_MACThenDecrypt128(benchmark::State& state) {
  uint8_t secret[32], src[128], framed[2 + 128], dest[128];
  memset(secret, 0x11, sizeof(secret));
  memset(src, 0x22, sizeof(src));
  // Framed once with the key the loop uses, so the MAC matches and decryption runs each time.
  int len = mesh::Utils::encryptThenMAC(secret, framed, src, sizeof(src));
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(secret, dest, framed, len));
}
BENCHMARK(BM_MACThenDecrypt128);

// The cost of a wrong key: the MAC check alone.
void BM_MACThenDecrypt128WrongKey(benchmark::State& state) {
  uint8_t secret[32], other[32], src[128], framed[2 + 128], dest[128];
  memset(secret, 0x11, sizeof(secret));
  // Only the key changes from the benchmark above, so the two timings compare directly.
  memset(other, 0x12, sizeof(other));
  memset(src, 0x22, sizeof(src));
  int len = mesh::Utils::encryptThenMAC(secret, framed, src, sizeof(src));
  for (auto _ : state) benchmark::DoNotOptimize(mesh::Utils::MACThenDecrypt(other, dest, framed, len));
}
BENCHMARK(BM_MACThenDecrypt128WrongKey);

}  // namespace
