#pragma once
// The admin client against a small stand-in repeater in one process: both
// meshes over the engine tests' fake radios and one manual clock, joined by a
// pump that carries each finished frame to the other side (or drops it when
// a test says so). No threads, no sleeping: waiting moves the clock.
#include <AdminApp.h>
#include <AdminProtocol.h>
#include <AdminSession.h>
#include <Utils.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../engine/EngineFixture.h"

namespace clienttest {

using mesh::readLE32;
using mesh::writeLE32;

using enginetest::FakeClock;
using enginetest::FakeRadio;
using enginetest::FakeRTC;
using enginetest::SeededRNG;

// What a repeater answers, from the byte layouts of logins, requests and
// text commands; one client, no relaying.
class StandInRepeater : public mesh::Mesh {
public:
  using Mesh::Mesh;

  std::string admin_password = "hunter2", guest_password = "guest";
  mesh::Identity client;
  uint8_t secret[32] = {};
  bool known = false, admin = false;
  uint32_t last_ts = 0;
  uint8_t out_path_len = 0xFF, out_path[64] = {};
  std::vector<std::string> commands_run;
  std::vector<std::vector<uint8_t>> queries; // decrypted anonymous queries
  int texts_heard = 0;
  uint32_t login_delay = 300; // before a login is answered

  void answer(uint8_t type, const uint8_t* data, size_t len, mesh::Packet* in, uint32_t delay) {
    if (in->isRouteFlood()) {
      mesh::Packet* p = createPathReturn(client, secret, in->path, (uint8_t)in->path_len, type, data, len);
      if (p) sendFlood(p, delay, 1);
      return;
    }
    mesh::Packet* p = createDatagram(type, client, secret, data, len);
    if (!p) return;
    if (out_path_len != 0xFF) sendDirect(p, out_path, out_path_len, delay);
    else sendFlood(p, delay, 1);
  }

protected:
  int searchPeersByHash(const uint8_t* hash) override { return known && client.isHashMatch(hash) ? 1 : 0; }
  void getPeerSharedSecret(uint8_t* dest, int) override { memcpy(dest, secret, 32); }

  void onAnonDataRecv(mesh::Packet* pkt, const uint8_t* sec, const mesh::Identity& sender, uint8_t* data,
                      size_t len) override {
    data[len] = 0;
    uint32_t ts = readLE32(data);
    if (data[4] >= 1 && data[4] <= 31) {
      queries.emplace_back(data, data + len);
      if (pkt->isRouteFlood()) return;
      uint8_t reply[9];
      writeLE32(reply, ts);
      writeLE32(&reply[4], 1766000123);
      reply[8] = 0x80;
      mesh::Packet* p = createDatagram(PAYLOAD_RESPONSE, sender, sec, reply, sizeof(reply));
      if (p) sendDirect(p, &data[6], data[5], 300);
      return;
    }
    const char* pw = (const char*)&data[4];
    int role;
    if (admin_password == pw) role = 3;
    else if (guest_password == pw) role = 0;
    else return;
    if (known && client.matches(sender) && ts <= last_ts) return;
    client = sender;
    memcpy(secret, sec, 32);
    known = true;
    admin = role == 3;
    last_ts = ts;
    if (pkt->isRouteFlood()) out_path_len = 0xFF;
    uint8_t reply[13] = {};
    writeLE32(reply, 1766000100);
    reply[6] = admin ? 1 : 0;
    reply[7] = (uint8_t)role;
    writeLE32(&reply[8], ts); // the random bytes: no two replies alike
    reply[12] = 2;
    answer(PAYLOAD_RESPONSE, reply, sizeof(reply), pkt, login_delay);
  }

  void onPeerDataRecv(mesh::Packet* pkt, uint8_t type, int, const uint8_t*, uint8_t* data, size_t len) override {
    uint32_t ts = readLE32(data);
    if (type == PAYLOAD_REQUEST) {
      if (ts <= last_ts || data[4] != REQ_STATUS) return;
      last_ts = ts;
      uint8_t reply[60] = {};
      writeLE32(reply, ts);
      reply[4] = 0x68; // 4200 mV
      reply[5] = 0x10;
      answer(PAYLOAD_RESPONSE, reply, sizeof(reply), pkt, 300);
    } else if (type == PAYLOAD_TEXT && admin && len > 5) {
      texts_heard++;
      if (ts < last_ts) return;
      bool retry = ts == last_ts;
      last_ts = ts;
      data[len] = 0;
      size_t tlen = strlen((const char*)&data[5]);
      uint8_t h[4];
      mesh::Utils::sha256(h, 4, data, (int)(5 + tlen), client.pub_key, 32);
      mesh::Packet* ack = createAck(readLE32(h));
      if (ack) {
        if (out_path_len != 0xFF) sendDirect(ack, out_path, out_path_len, 200);
        else sendFlood(ack, 200, 1);
      }
      if (retry) return;
      commands_run.push_back((const char*)&data[5]);
      uint8_t reply[64];
      writeLE32(reply, 1766000200);
      reply[4] = 4;
      memcpy(&reply[5], "OK", 2);
      answer(PAYLOAD_TEXT, reply, 7, pkt, 600);
    }
  }

  bool onPeerPathRecv(mesh::Packet*, int, const uint8_t*, uint8_t* path, uint8_t path_len, uint8_t, uint8_t*,
                      uint8_t) override {
    out_path_len = mesh::Packet::copyPath(out_path, path, path_len);
    return false;
  }
};

class CountingTimestamps : public admin::TimestampSource {
public:
  uint32_t t = 1766000000;
  uint32_t next() override { return ++t; }
};

// Both stations, and the air between them.
struct Link : public admin::Pump {
  FakeClock clock;
  FakeRTC rtc;
  SeededRNG rng_c{11}, rng_r{12};
  FakeRadio radio_c{clock}, radio_r{clock};
  StaticPoolPacketManager pool_c{32}, pool_r{32};
  SimpleMeshTables tables_c, tables_r;
  admin::AdminMesh client{radio_c, clock, rng_c, rtc, pool_c, tables_c};
  StandInRepeater repeater{radio_r, clock, rng_r, rtc, pool_r, tables_r};
  CountingTimestamps ts;
  admin::SessionConfig cfg;
  // A frame from the repeater (true) or the client that this returns true for is lost.
  std::function<bool(bool from_repeater, const mesh::Packet&)> lose;
  std::vector<mesh::Packet> from_client; // every frame the client sent
  size_t seen_c = 0, seen_r = 0;

  Link() {
    radio_c.auto_complete = radio_r.auto_complete = true;
    client.self_id = mesh::LocalIdentity(&rng_c);
    repeater.self_id = mesh::LocalIdentity(&rng_r);
    client.begin();
    repeater.begin();
    cfg.timeout_ms = 60000;
  }

  void carry(FakeRadio& from, size_t& seen, FakeRadio& to, bool from_repeater) {
    // A frame reaches the other side once its transmission has ended.
    while (seen < from.sent.size() && (seen + 1 < from.sent.size() || from.isSendComplete())) {
      const auto& f = from.sent[seen++];
      mesh::Packet p;
      if (!p.readFrom(f.data(), (uint8_t)f.size())) continue;
      if (!from_repeater) from_client.push_back(p);
      if (lose && lose(from_repeater, p)) continue;
      to.inject(f);
    }
  }

  void turn(unsigned long max_wait_ms) override {
    client.loop();
    repeater.loop();
    carry(radio_c, seen_c, radio_r, false);
    carry(radio_r, seen_r, radio_c, true);
    clock.advance(max_wait_ms < 5 ? (max_wait_ms ? max_wait_ms : 1) : 5);
  }

  admin::RepeaterInfo info() const {
    admin::RepeaterInfo r;
    r.key = repeater.self_id;
    return r;
  }
};

} // namespace clienttest
