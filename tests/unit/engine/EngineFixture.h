/*
 * Wires one mesh node to fakes that a test can steer and inspect. A test sets knobs and policy
 * fields, injects frames into the radio's receive queue and runs the node's loop. The node then
 * pulls the frames through recvRaw, asks TestMesh for its decisions and reports back through
 * callbacks, which are stored in vectors and counters. Transmissions end up in the radio's sent
 * list, and packets queued for sending are logged by the pool. Radio and node share one clock, so
 * air time and delays move together when a test advances it.
 */
#pragma once
// Runs the real Dispatcher/Mesh against a fake radio, a manual millisecond
// clock and a seeded random source: single-threaded, no sleeping. Tests move
// time by hand and call loop() pass by pass.
#include <Mesh.h>
#include <Packet.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/StaticPoolPacketManager.h>

#include <cstring>
#include <deque>
#include <vector>

namespace enginetest {

class FakeClock : public mesh::MillisecondClock {
public:
  unsigned long now = 10000; // not 0: a due time of 0 means "unset"
  unsigned long getMillis() override { return now; }
  void advance(unsigned long ms) { now += ms; }
};

// splitmix64: reproducible from its seed.
class SeededRNG : public mesh::RNG {
public:
  explicit SeededRNG(uint64_t seed = 1) : _s(seed) {}
  // Each byte uses up a whole 64-bit step and keeps its lowest 8 bits, so filling 32 bytes
  // advances the state 32 times.
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = (uint8_t)next();
  }
  // Public, so a test can draw numbers too, but each draw shifts what the node gets from this
  // source afterwards.
  uint64_t next() {
    uint64_t z = (_s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

private:
  uint64_t _s;
};

// Wall-clock time stands still until set; advancing FakeClock does not move it.
class FakeRTC : public mesh::RTCClock {
public:
  uint32_t t = 1766000000;
  uint32_t getCurrentTime() override { return t; }
  void setCurrentTime(uint32_t time) override { t = time; }
};

class FakeRadio : public mesh::Radio {
public:
  struct Frame {
    std::vector<uint8_t> bytes;
    float snr;
  };
  // Keeps a reference, so the clock must outlive the radio.
  explicit FakeRadio(FakeClock& clock) : _clock(clock) {}

  // Knobs.
  uint32_t air_base = 20, air_per_byte = 2; // 255 bytes: 530 ms
  float score = 0.85f;                      // base receive delay 0
  bool start_ok = true;
  bool auto_complete = false; // transmission ends after its estimated air time
  bool send_complete = false; // manual end of transmission
  bool receiving = false;
  bool recv_mode = true;
  int poll = -1;

  // What happened.
  std::deque<Frame> rx;
  std::vector<std::vector<uint8_t>> sent;
  int begins = 0, recv_calls = 0, calibrations = 0, agc_resets = 0, finished = 0;
  int last_threshold = -1;
  float last_snr = 0;
  unsigned long tx_started_at = 0;

  // Frames wait here in order and are delivered one for each recvRaw call, each with its own SNR.
  void inject(const std::vector<uint8_t>& frame, float snr = 0.0f) { rx.push_back({frame, snr}); }
  // Serializes the packet to wire bytes, so the node has to parse it like a frame from the air.
  void inject(const mesh::Packet& p, float snr = 0.0f) {
    uint8_t raw[255];
    int n = p.writeTo(raw);
    inject(std::vector<uint8_t>(raw, raw + n), snr);
  }

  void begin() override { begins++; }
  // Returns 0 when nothing is waiting. A frame longer than sz is cut to sz and its tail is lost.
  int recvRaw(uint8_t* bytes, int sz) override {
    recv_calls++;
    if (rx.empty()) return 0;
    Frame f = rx.front();
    rx.pop_front();
    int n = (int)f.bytes.size() < sz ? (int)f.bytes.size() : sz;
    // An empty frame is still taken off the queue but returns 0, just like an empty queue; the
    // test also avoids a memcpy from a vector that may have no storage.
    if (n > 0) memcpy(bytes, f.bytes.data(), n);
    // Set with each delivery, so getLastSNR describes the frame just read.
    last_snr = f.snr;
    return n;
  }
  uint32_t getEstAirtimeFor(int len) override { return air_base + air_per_byte * (uint32_t)len; }
  float packetScore(float, int) override { return score; }
  bool startSendRaw(const uint8_t* bytes, int len) override {
    // A refused start leaves no entry in sent and does not touch the start time.
    if (!start_ok) return false;
    sent.emplace_back(bytes, bytes + len);
    tx_started_at = _clock.now;
    // Each new transmission has to be ended afresh when completion is manual.
    send_complete = false;
    return true;
  }
  bool isSendComplete() override {
    // Looks at the last sent frame, so at least one transmission must have started. A 30-byte
    // frame ends 20 + 2 * 30 = 80 ms after its start.
    if (auto_complete) return _clock.now - tx_started_at >= getEstAirtimeFor((int)sent.back().size());
    return send_complete;
  }
  void onSendFinished() override { finished++; }
  void triggerNoiseFloorCalibrate(int threshold) override {
    calibrations++;
    last_threshold = threshold;
  }
  void resetAGC() override { agc_resets++; }
  bool isInRecvMode() const override { return recv_mode; }
  int pollMillis() override { return poll; }
  bool isReceiving() override { return receiving; }
  float getLastSNR() const override { return last_snr; }
  float getLastRSSI() const override { return -90.0f; }

private:
  FakeClock& _clock;
};

// The real pool, recording what goes into the send queue.
class RecordingPool : public StaticPoolPacketManager {
public:
  struct Queued {
    // Points into the pool and is not owned. Once the packet is freed its slot may hold another
    // one, so contents are meaningful just while it is in use.
    mesh::Packet* pkt;
    uint8_t priority;
    uint32_t at;
  };
  explicit RecordingPool(int size) : StaticPoolPacketManager(size) {}
  std::vector<Queued> queued;
  void queueOutbound(mesh::Packet* p, uint8_t priority, uint32_t at) override {
    // The log grows for the life of the pool; draining the send queue does not clear it.
    queued.push_back({p, priority, at});
    StaticPoolPacketManager::queueOutbound(p, priority, at);
  }
  // Empties the send queue back into the pool.
  void drainOutbound() {
    while (getOutboundTotal() > 0) free(removeOutboundByIdx(0));
  }
};

// A Mesh whose application hooks are plain settings, and whose callbacks are
// recorded. Protected internals are opened for inspection.
class TestMesh : public mesh::Mesh {
public:
  using Mesh::Mesh;

  // Policy.
  bool allow_forward = true;
  bool filter_floods = false;
  int rx_delay = -1;            // <0: the base formula
  long retransmit_delay = -1;   // <0: the base formula
  uint32_t direct_delay = 0;
  uint8_t extra_acks = 0;
  int agc_interval = 0;
  int cad_retry = -1;           // <0: the routing layer's random retry
  float budget_factor = 1.0f;
  bool path_reply = false;      // onPeerPathRecv asks for a returned path
  uint8_t peer_hash = 0;
  // Each secret must hold at least 32 bytes, as getPeerSharedSecret copies that many. Several
  // entries act as peers whose hashes collide.
  std::vector<std::vector<uint8_t>> peer_secrets; // peers with peer_hash
  std::vector<mesh::GroupChannel> channels;
  // When set, forced is returned for a received packet and Mesh never handles it.
  bool has_forced = false;
  mesh::DispatcherAction forced = mesh::ACTION_DROP;

  // Record.
  struct PeerData { uint8_t type; int idx; std::vector<uint8_t> data; };
  struct Advert { mesh::Identity id; uint32_t ts; std::vector<uint8_t> app; };
  struct Trace { uint32_t tag, auth; uint8_t flags; std::vector<uint8_t> snrs, hashes; };
  // path_len keeps the packed length byte as received, while path holds the bytes it stands for.
  struct PathRecv { int idx; std::vector<uint8_t> path; uint8_t path_len, extra_type; std::vector<uint8_t> extra; };
  std::vector<PeerData> peer_data;
  std::vector<Advert> adverts;
  std::vector<Trace> traces;
  std::vector<PathRecv> paths;
  std::vector<uint32_t> acks;
  std::vector<std::vector<uint8_t>> anon, group;
  int controls = 0, raws = 0, recv_calls = 0;
  std::vector<int> tx_log, txfail_log;
  std::vector<std::pair<int, float>> rx_log;

  using Dispatcher::cad_busy_start;
  using Dispatcher::checkRecv;
  using Dispatcher::checkSend;
  using Dispatcher::last_budget_update;
  using Dispatcher::next_tx_time;
  using Dispatcher::outbound;
  using Dispatcher::total_air_time;
  using Dispatcher::tx_budget_ms;
  using Dispatcher::updateTxBudget;
  using Mesh::removeSelfFromPath;
  using Mesh::routeRecvPacket;

  mesh::Packet last_rx;

  // Names Dispatcher explicitly, which bypasses the rx_delay setting and gives the bare formula
  // for comparison.
  int baseRxDelay(float score, uint32_t air) const { return Dispatcher::calcRxDelay(score, air); }

  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override {
    recv_calls++;
    // A full copy taken before Mesh handles the packet, so it shows what came up and stays valid
    // after the pool packet is released.
    last_rx = *pkt;
    if (has_forced) return forced;
    return Mesh::onRecvPacket(pkt);
  }

protected:
  float getAirtimeBudgetFactor() const override { return budget_factor; }
  int calcRxDelay(float score, uint32_t air) const override {
    return rx_delay < 0 ? Mesh::calcRxDelay(score, air) : rx_delay;
  }
  uint32_t getCADFailRetryDelay() const override {
    return cad_retry < 0 ? Mesh::getCADFailRetryDelay() : (uint32_t)cad_retry;
  }
  int getAGCResetInterval() const override { return agc_interval; }
  bool filterRecvFloodPacket(mesh::Packet*) override { return filter_floods; }
  bool allowPacketForward(const mesh::Packet*) override { return allow_forward; }
  uint32_t getRetransmitDelay(const mesh::Packet* p) override {
    return retransmit_delay < 0 ? Mesh::getRetransmitDelay(p) : (uint32_t)retransmit_delay;
  }
  uint32_t getDirectRetransmitDelay(const mesh::Packet*) override { return direct_delay; }
  uint8_t getExtraAckTransmitCount() const override { return extra_acks; }
  // Returns how many peers match; the caller then refers to them by index from 0, which is the idx
  // used for the secrets and in the records.
  int searchPeersByHash(const uint8_t* hash) override {
    return hash[0] == peer_hash ? (int)peer_secrets.size() : 0;
  }
  void getPeerSharedSecret(uint8_t* dest, int idx) override { memcpy(dest, peer_secrets[idx].data(), 32); }
  void onPeerDataRecv(mesh::Packet*, uint8_t type, int idx, const uint8_t*, uint8_t* data, size_t len) override {
    peer_data.push_back({type, idx, std::vector<uint8_t>(data, data + len)});
  }
  void onTraceRecv(mesh::Packet* pkt, uint32_t tag, uint32_t auth, uint8_t flags, const uint8_t* snrs,
                   const uint8_t* hashes, uint8_t n) override {
    // The two lists have different lengths: path_len counts the SNR bytes, n the hash bytes. Here
    // path_len is a plain count, not the packed form decoded in onPeerPathRecv.
    traces.push_back({tag, auth, flags, std::vector<uint8_t>(snrs, snrs + pkt->path_len),
                      std::vector<uint8_t>(hashes, hashes + n)});
  }
  bool onPeerPathRecv(mesh::Packet*, int idx, const uint8_t*, uint8_t* path, uint8_t path_len, uint8_t extra_type,
                      uint8_t* extra, uint8_t extra_len) override {
    // The low six bits count the hashes and the top two hold the hash size minus one: 0x42 means 2
    // hashes of 2 bytes, so 4 bytes are copied.
    size_t plen = (size_t)(path_len & 0x3F) * ((path_len >> 6) + 1);
    paths.push_back({idx, std::vector<uint8_t>(path, path + plen), path_len, extra_type,
                     std::vector<uint8_t>(extra, extra + extra_len)});
    return path_reply;
  }
  void onAdvertRecv(mesh::Packet*, const mesh::Identity& id, uint32_t ts, const uint8_t* app, size_t n) override {
    adverts.push_back({id, ts, std::vector<uint8_t>(app, app + n)});
  }
  void onAnonDataRecv(mesh::Packet*, const uint8_t*, const mesh::Identity&, uint8_t* data, size_t len) override {
    anon.emplace_back(data, data + len);
  }
  void onControlDataRecv(mesh::Packet*) override { controls++; }
  void onRawDataRecv(mesh::Packet*) override { raws++; }
  int searchChannelsByHash(const uint8_t* hash, mesh::GroupChannel out[], int max) override {
    // Matches on the first hash byte alone, so several channels can be returned; matches beyond
    // max are left out.
    int n = 0;
    for (auto& c : channels)
      if (c.hash[0] == hash[0] && n < max) out[n++] = c;
    return n;
  }
  void onGroupDataRecv(mesh::Packet*, uint8_t, const mesh::GroupChannel&, uint8_t* data, size_t len) override {
    group.emplace_back(data, data + len);
  }
  void onAckRecv(mesh::Packet*, uint32_t crc) override { acks.push_back(crc); }
  void logRx(mesh::Packet*, int len, float score) override { rx_log.push_back({len, score}); }
  void logTx(mesh::Packet*, int len) override { tx_log.push_back(len); }
  void logTxFail(mesh::Packet*, int len) override { txfail_log.push_back(len); }
};

// A packet record from its parts; route and payload type come from header.
inline mesh::Packet makePacket(uint8_t header, uint8_t path_len, const std::vector<uint8_t>& path,
                               const std::vector<uint8_t>& payload) {
  // path_len is stored as given and not checked against path.size(), so a test can build a packet
  // whose length byte disagrees with its path. Both vectors must fit the packet's arrays.
  mesh::Packet p;
  p.header = header;
  p.path_len = path_len;
  p.transport_codes[0] = p.transport_codes[1] = 0;
  // Empty vectors are skipped because their data() may be null, which memcpy does not allow even
  // for zero bytes.
  if (!path.empty()) memcpy(p.path, path.data(), path.size());
  if (!payload.empty()) memcpy(p.payload, payload.data(), payload.size());
  p.payload_len = (uint16_t)payload.size();
  p._snr = 0;
  return p;
}

// The route takes the low two bits and the type starts at bit 2: route 1 with type 4 gives 0x11. A
// route above 3 would spill into the type.
inline uint8_t hdr(uint8_t route, uint8_t type) { return (uint8_t)((type << 2) | route); }

// One node: its services, pool, seen table and mesh.
struct Rig {
  // Members are built in this order and destroyed in reverse. The radio needs the clock, and the
  // node holds on to all the others, so it must stay last.
  FakeClock clock;
  SeededRNG rng;
  FakeRTC rtc;
  FakeRadio radio{clock};
  RecordingPool pool{32};
  SimpleMeshTables tables;
  TestMesh node{radio, clock, rng, rtc, pool, tables};

  // The identity is drawn from the seeded source before the node starts, so a seed fixes both the
  // keys and the random choices that follow. Rigs that are to be different nodes need different
  // seeds.
  explicit Rig(uint64_t seed = 7) : rng(seed) {
    node.self_id = mesh::LocalIdentity(&rng);
    node.begin();
  }
  // A pool packet holding a copy of p, as the dispatcher would hand it up.
  mesh::Packet* received(const mesh::Packet& p) {
    // The pool must still have a free packet here. The copy occupies one of its 32 slots until it
    // is freed or handed to the node.
    mesh::Packet* q = pool.allocNew();
    *q = p;
    return q;
  }
};

} // namespace enginetest
