// Received frames through a whole repeater: fake radio, manual clock,
// seeded random source, a fresh node and file-system root per input.
//
// The input is a list of steps. Besides raw frames, a step can be a frame
// that the harness builds for the fuzzer's plaintext with the keys of a
// logged-in administrator (or a stranger), so that the decrypting paths are
// reached: logins, requests, text commands, acknowledgements, returned
// paths and signed adverts. Every frame the node sends must parse.
#include <cstdlib>
#include <cstring>

#include "../unit/repeater/RepeaterFixture.h"
#include "FuzzInput.h"

namespace {

using mesh::Packet;

constexpr int MAX_STEPS = 48;

struct Keys {
  mesh::LocalIdentity node, admin, stranger;
  uint8_t admin_secret[32], stranger_secret[32];
};

const Keys& keys() {
  static Keys k = [] {
    Keys k;
    repeater_test::Rig probe; // its node key is what every Rig gets
    k.node = probe.node.self_id;
    enginetest::SeededRNG rng(4242);
    k.admin = mesh::LocalIdentity(&rng);
    k.stranger = mesh::LocalIdentity(&rng);
    k.admin.calcSharedSecret(k.admin_secret, k.node);
    k.stranger.calcSharedSecret(k.stranger_secret, k.node);
    return k;
  }();
  return k;
}

// Builds the client side's packets; its pool gets every packet back.
enginetest::Rig& peer() {
  static enginetest::Rig p(99);
  return p;
}

void sendPacket(repeater_test::Rig& rig, Packet* p, fuzz::FuzzInput& in) {
  if (!p) return;
  uint8_t route = in.byte();
  p->header = (uint8_t)((p->header & ~PH_ROUTE_MASK) | (route & PH_ROUTE_MASK));
  uint8_t path_len = in.byte();
  std::vector<uint8_t> path = in.bytes(Packet::pathByteLen(path_len));
  if (Packet::isValidPathLen(path_len) && path.size() == Packet::pathByteLen(path_len)) {
    p->path_len = path_len;
    memcpy(p->path, path.data(), path.size());
  } else {
    p->path_len = 0;
  }
  p->transport_codes[0] = in.u16();
  p->transport_codes[1] = in.u16();
  uint8_t raw[256];
  int n = p->writeTo(raw);
  peer().pool.free(p);
  if (n > 0) rig.radio.air.inject(std::vector<uint8_t>(raw, raw + n), (int8_t)route / 8.0f);
}

// Frames sent since the last check (the fake radio keeps them all).
void checkSent(repeater_test::Rig& rig, size_t& checked) {
  const auto& sent = rig.radio.air.sent;
  for (; checked < sent.size(); checked++) {
    Packet p;
    const auto& f = sent[checked];
    if (f.empty() || f.size() > 255 || !p.readFrom(f.data(), (uint8_t)f.size())) abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Keys& k = keys();
  fuzz::FuzzInput in(data, size);
  repeater_test::Rig rig;
  rig.radio.air.auto_complete = true;
  rig.start();
  ClientInfo* admin = rig.node.acl.putClient(k.admin, PERM_ACL_ADMIN);
  memcpy(admin->shared_secret, k.admin_secret, 32);

  mesh::Mesh& m = peer().node;
  size_t checked = 0;
  for (int step = 0; step < MAX_STEPS && !in.empty(); step++) {
    uint8_t op = in.byte();
    bool stranger = op & 0x08;
    const mesh::LocalIdentity& from = stranger ? k.stranger : k.admin;
    const uint8_t* secret = stranger ? k.stranger_secret : k.admin_secret;
    m.self_id = from;
    switch (op & 0x07) {
    case 0: { // a raw frame
      std::vector<uint8_t> f = in.sized();
      rig.radio.air.inject(f);
      break;
    }
    case 1: { // request, response or text, as a peer datagram
      static const uint8_t types[] = {PAYLOAD_REQUEST, PAYLOAD_RESPONSE, PAYLOAD_TEXT};
      uint8_t type = types[(op >> 4) % 3];
      std::vector<uint8_t> plain = in.sized();
      sendPacket(rig, m.createDatagram(type, k.node, secret, plain.data(), plain.size()), in);
      break;
    }
    case 2: { // a returned path with its extra
      std::vector<uint8_t> path = in.sized();
      uint8_t path_len = in.byte();
      uint8_t extra_type = in.byte();
      std::vector<uint8_t> extra = in.sized();
      if (Packet::pathByteLen(path_len) > path.size()) path.resize(Packet::pathByteLen(path_len));
      sendPacket(rig, m.createPathReturn(k.node, secret, path.data(), path_len, extra_type, extra.data(), extra.size()),
                 in);
      break;
    }
    case 3: { // an anonymous request: a login or a query
      std::vector<uint8_t> plain = in.sized();
      sendPacket(rig, m.createAnonDatagram(PAYLOAD_ANON_REQUEST, from, k.node, secret, plain.data(), plain.size()),
                 in);
      break;
    }
    case 4: { // a signed advert
      std::vector<uint8_t> app = in.sized();
      sendPacket(rig, m.createAdvert(from, app.data(), app.size()), in);
      break;
    }
    case 5: { // an acknowledgement, plain or multi-part
      uint8_t ack[4];
      uint32_t crc = in.u32();
      memcpy(ack, &crc, 4);
      sendPacket(rig, (op & 0x10) ? m.createMultiAck(ack, 4, in.byte()) : m.createAck(crc), in);
      break;
    }
    case 6: { // a console line, e.g. to set up regions
      rig.run(in.line());
      break;
    }
    default: // time passes
      rig.rtc.t += in.byte();
      rig.step(in.u16());
      break;
    }
    for (int i = 0; i < 4; i++) rig.step(25);
    checkSent(rig, checked);
  }
  // Let whatever is queued go out.
  for (int i = 0; i < 8; i++) rig.step(1000);
  checkSent(rig, checked);
  return 0;
}
