#pragma once
// One repeater in the test process: the real MyMesh over the engine tests'
// fake radio, manual clock and seeded random source, a radio driver that
// records what the node tunes, and a throw-away file-system root. No
// threads, no sleeping: tests move the clock and call loop() by hand.
#include <MyMesh.h>
#include <PhysicalLayer.h>

#include <string>
#include <vector>

#include "../admin/AdminFixture.h"
#include "../engine/EngineFixture.h"

namespace repeater_test {

// The modem behind the driver: only what the node reads or sets through it.
class FakePhy : public PhysicalLayer {
public:
  int8_t output_power = 0;
  float rssi = -90.0f, snr = 0.0f;

  int16_t standby() override { return 0; }
  int16_t sleep() override { return 0; }
  int16_t startTransmit(const uint8_t*, size_t, uint8_t) override { return 0; }
  int16_t finishTransmit() override { return 0; }
  int16_t startReceive() override { return 0; }
  int16_t readData(uint8_t*, size_t) override { return 0; }
  size_t getPacketLength(bool) override { return 0; }
  int16_t scanChannel() override { return 0; }
  int16_t setFrequency(float) override { return 0; }
  int16_t setOutputPower(int8_t power) override {
    output_power = power;
    return 0;
  }
  int16_t setPreambleLength(size_t) override { return 0; }
  uint32_t getTimeOnAir(size_t) override { return 0; }
  float getRSSI() override { return rssi; }
  float getSNR() override { return snr; }
  void setPacketReceivedAction(void (*)(void)) override {}
  void clearPacketReceivedAction() override {}
  uint32_t randomBits() override { return 0; }
};

// The node's radio driver: air traffic goes to the engine tests' fake radio,
// settings are recorded.
class FakeDriver : public RadioLibWrapper {
public:
  struct Params {
    float freq, bw;
    uint8_t sf, cr;
  };
  FakeDriver(FakePhy& phy, mesh::MainBoard& board, enginetest::FakeClock& clock)
      : RadioLibWrapper(phy, board), air(clock), _phy(phy) {}

  enginetest::FakeRadio air;
  std::vector<Params> params;
  std::vector<bool> boosted;

  void setCounters(uint32_t recv, uint32_t sent, uint32_t errors) {
    n_recv = recv;
    n_sent = sent;
    n_recv_errors = errors;
  }
  void setNoiseFloor(int16_t v) { _noise_floor = v; }

  void begin() override { air.begin(); }
  int recvRaw(uint8_t* bytes, int sz) override { return air.recvRaw(bytes, sz); }
  uint32_t getEstAirtimeFor(int len) override { return air.getEstAirtimeFor(len); }
  float packetScore(float snr, int len) override { return air.packetScore(snr, len); }
  bool startSendRaw(const uint8_t* bytes, int len) override { return air.startSendRaw(bytes, len); }
  bool isSendComplete() override { return air.isSendComplete(); }
  void onSendFinished() override { air.onSendFinished(); }
  void loop() override {}
  void triggerNoiseFloorCalibrate(int threshold) override { air.triggerNoiseFloorCalibrate(threshold); }
  void resetAGC() override { air.resetAGC(); }
  bool isInRecvMode() const override { return air.isInRecvMode(); }
  int pollMillis() override { return air.pollMillis(); }
  bool isReceiving() override { return air.isReceiving(); }
  float getLastRSSI() const override { return _phy.rssi; }
  float getLastSNR() const override { return air.getLastSNR(); }

  bool isReceivingPacket() override { return false; }
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override { params.push_back({freq, bw, sf, cr}); }
  float getCurrentRSSI() override { return -100.0f; }
  bool setRxBoostedGainMode(bool enable) override {
    boosted.push_back(enable);
    return true;
  }

private:
  FakePhy& _phy;
};

// MyMesh with its protected parts opened for inspection.
class TestableMesh : public MyMesh {
public:
  using MyMesh::MyMesh;

  using MyMesh::allowPacketForward;
  using MyMesh::calcRxDelay;
  using MyMesh::getAGCResetInterval;
  using MyMesh::getDirectRetransmitDelay;
  using MyMesh::getRetransmitDelay;
  using MyMesh::onRecvPacket;
  using MyMesh::sendFloodReply;

  using MyMesh::_logging;
  using MyMesh::acl;
  using MyMesh::default_scope;
  using MyMesh::dirty_contacts_expiry;
  using MyMesh::neighbours;
  using MyMesh::next_flood_advert;
  using MyMesh::next_local_advert;
  using MyMesh::pending_discover_tag;
  using MyMesh::recv_pkt_region;
  using MyMesh::region_map;
  using MyMesh::revert_radio_at;
  using MyMesh::set_radio_at;
  using MyMesh::uptime_millis;

  mesh::PacketManager& pool() { return *_mgr; }
  // Packets queued for sending, oldest first.
  std::vector<mesh::Packet*> outbound() {
    std::vector<mesh::Packet*> v;
    for (int i = 0; i < _mgr->getOutboundTotal(); i++) v.push_back(_mgr->getOutboundByIdx(i));
    return v;
  }
  void dropOutbound() {
    while (_mgr->getOutboundTotal() > 0) _mgr->free(_mgr->removeOutboundByIdx(0));
  }
  // A pool packet holding a copy of p, as the dispatcher hands it up; the
  // answer is acted on as the dispatcher would (a resend is queued).
  mesh::DispatcherAction receive(const mesh::Packet& p) {
    mesh::Packet* q = _mgr->allocNew();
    *q = p;
    mesh::DispatcherAction a = onRecvPacket(q);
    if (a == mesh::ACTION_DROP) _mgr->free(q);
    else if (a != mesh::ACTION_KEEP) _mgr->queueOutbound(q, (uint8_t)((a >> 24) - 1), 0);
    return a;
  }
};

struct Rig {
  admin_test::TempRoot root;
  enginetest::FakeClock clock;
  enginetest::SeededRNG rng{11};
  enginetest::FakeRTC rtc;
  admin_test::TestBoard board;
  FakePhy phy;
  FakeDriver radio{phy, board, clock};
  SimpleMeshTables tables;
  TestableMesh node{board, radio, clock, rng, rtc, tables};

  Rig() { node.self_id = mesh::LocalIdentity(&rng); }

  // The preference file that begin() will read, written beforehand.
  void seedPrefs(const std::string& json) { root.write("/prefs.json", json); }
  void start() { node.begin(&root.fs); }

  // One console line; returns the reply.
  std::string run(const std::string& line, uint32_t sender_timestamp = 0) {
    char command[CommonCLI::REPLY_SIZE];
    snprintf(command, sizeof(command), "%s", line.c_str());
    char reply[CommonCLI::REPLY_SIZE];
    reply[0] = 0;
    node.handleCommand(sender_timestamp, command, reply);
    return reply;
  }
  // Moves the clock and runs one pass of the node's loop.
  void step(unsigned long ms) {
    clock.advance(ms);
    node.loop();
  }
};

// A signed advert from `id` with the given app data, as received.
mesh::Packet makeAdvert(const mesh::LocalIdentity& id, uint32_t timestamp, const std::vector<uint8_t>& app,
                        uint8_t route = ROUTE_DIRECT, uint8_t path_len = 0);

// App data of a node of `type` without name or position.
inline std::vector<uint8_t> appData(uint8_t type) { return {type}; }

} // namespace repeater_test
