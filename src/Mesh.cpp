/*
 * Sorts received packets by route and payload type, passes what this node can read to handler
 * methods, and answers the scheduler with drop or resend. A flood gathers one node hash per relay
 * in its path, while a direct packet carries its remaining hops there and loses the first at each
 * relay. For outgoing traffic a create method takes a packet from the pool and fills header type
 * and payload; a send method then sets route and path and queues it. The seen table links both
 * directions: received packets are checked against it before relaying, and the flood, direct and
 * zero-hop senders enter their own packets so that echoes are ignored. self_id supplies the
 * hashes, secrets and source bytes throughout.
 */
#include "Mesh.h"

#include <cstring>

#include "ByteOrder.h"
#include "Utils.h"

namespace mesh {

namespace {
constexpr int ADVERT_KEY_LEN = 32;
constexpr int ADVERT_TS_LEN = 4;
constexpr int ADVERT_SIG_LEN = 64;
constexpr int ADVERT_HEAD_LEN = ADVERT_KEY_LEN + ADVERT_TS_LEN + ADVERT_SIG_LEN; // 100
constexpr size_t MAX_ADVERT_DATA = 32;
constexpr int TRACE_HEAD_LEN = 9;
constexpr int MAX_TRACE_SNRS = 63;
constexpr int MAX_HASH_COUNT = 63;
// Whole cipher blocks decide the size on air: 167 bytes of plaintext fill 11 blocks, 176 bytes,
// and with the 2-byte MAC and the two address bytes make a 180-byte payload.
constexpr size_t MAX_DATAGRAM_DATA = 167;
constexpr int MAX_PATH_RETURN_PLAIN = 166;
constexpr uint32_t ACK_SPACING = 300;
constexpr int MAX_CHANNEL_MATCHES = 4;
// onPeerDatagram keeps only the low four bits of the extra type, so a receiver sees this marker as
// 15.
constexpr uint8_t NO_EXTRA = 0xFF;

// memcpy that accepts a null source for zero bytes, as callers pass for "none".
inline void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n) memcpy(dst, src, n);
}
// Only the two low bits change, so the payload type above them survives. The route value must be 0
// to 3, or it would spill into the type bits.
inline void setRouteType(Packet* p, uint8_t route) { p->header = (uint8_t)((p->header & ~0x03) | route); }
// Route type, plus the transport codes for the route types that carry them.
inline void setRoute(Packet* p, uint8_t route, const uint16_t* transport_codes) {
  setRouteType(p, route);
  if (transport_codes) {
    p->transport_codes[0] = transport_codes[0];
    p->transport_codes[1] = transport_codes[1];
  }
}
inline uint8_t headerFor(uint8_t payload_type) { return (uint8_t)(payload_type << 2); }

// Largest plaintext whose framed form (2-byte MAC + whole blocks) fits `room`.
constexpr size_t maxPlainFor(int room) { return (size_t)(((room - 2) / 16) * 16); }

// A copy of a multi-part packet with the part byte stripped: the unit that
// the seen table and the acknowledgement handling work on.
void stripPartByte(const Packet* src, Packet* dst) {
  // The source payload must hold at least the part byte: a length of 0 would wrap to 65535 in the
  // copy. Both callers check for 5 bytes or more first.
  dst->header = src->header;
  dst->path_len = Packet::copyPath(dst->path, src->path, (uint8_t)src->path_len);
  dst->transport_codes[0] = src->transport_codes[0];
  dst->transport_codes[1] = src->transport_codes[1];
  dst->payload_len = (uint16_t)(src->payload_len - 1);
  memcpy(dst->payload, &src->payload[1], dst->payload_len);
  dst->_snr = src->_snr;
}
} // namespace

// The services are kept as pointers, so the referenced objects must outlive the mesh. self_id
// starts with zeroed keys and has to be filled before packets are handled, because address tests,
// secrets and signatures all read it.
Mesh::Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr, MeshTables& tables)
    : Dispatcher(radio, ms, mgr), self_id(), _rtc(&rtc), _rng(&rng), _tables(&tables) {}

// A random multiple of 120 ms keeps two nodes that found the channel busy at the same moment from
// retrying in step.
uint32_t Mesh::getCADFailRetryDelay() const { return _rng->nextInt(1, 4) * 120; }

uint32_t Mesh::getRetransmitDelay(const Packet* packet) {
  // The delay is a random number of slots, each 52 % of the packet's estimated airtime, so relays
  // that heard the same flood spread out. With 400 ms of airtime a slot is 208 ms, and a draw of 3
  // waits 624 ms.
  uint32_t t = (_radio->getEstAirtimeFor(packet->getRawLength()) * 52) / 100;
  return t * _rng->nextInt(0, 5);
}

bool Mesh::isSelfHash(const uint8_t* hash, uint8_t len) const {
  // A node hash is simply the leading bytes of its public key. There is no length check here: the
  // caller must know that the buffer holds len bytes and that len is at most 32.
  return memcmp(hash, self_id.pub_key, len) == 0;
}

// ---- receive ----

DispatcherAction Mesh::onRecvPacket(Packet* pkt) {
  uint8_t type = pkt->getPayloadType();
  if (pkt->isRouteDirect()) {
    // Traces must branch off before any path-hash call below, because their path_len is a plain
    // count of SNR bytes and not the packed hash size and count.
    if (type == PAYLOAD_TRACE) return onDirectTrace(pkt);
    if (type == PAYLOAD_CONTROL && pkt->payload_len > 0 && (pkt->payload[0] & 0x80)) {
      if (pkt->getPathHashCount() == 0) onControlDataRecv(pkt);
      return ACTION_DROP; // zero-hop only, never relayed
    }
    // Hashes left in the path mean the packet is still under way; an empty path means it has
    // arrived and falls through to the type switch.
    if (pkt->getPathHashCount() > 0) return onDirectWithPath(pkt);
  } else if (filterRecvFloodPacket(pkt)) {
    return ACTION_DROP;
  }

  // A flood, or a direct packet that has reached its destination.
  switch (type) {
  case PAYLOAD_REQUEST:
  case PAYLOAD_RESPONSE:
  case PAYLOAD_TEXT:
  case PAYLOAD_PATH:
    return onPeerDatagram(pkt);
  case PAYLOAD_ACK:
    // The packet is marked before the handler runs, so a repeat reaches neither the handler nor
    // the relay. routeRecvPacket resends floods only, so a direct acknowledgement ends here.
    if (pkt->payload_len >= 4 && !_tables->wasSeen(pkt)) {
      _tables->markSeen(pkt);
      onAckRecv(pkt, readLE32(pkt->payload));
      return routeRecvPacket(pkt);
    }
    return ACTION_DROP;
  case PAYLOAD_ADVERT:
    return onAdvert(pkt);
  case PAYLOAD_GROUP_TEXT:
  case PAYLOAD_GROUP_DATA:
    return onGroupDatagram(pkt);
  case PAYLOAD_ANON_REQUEST:
    return onAnonDatagram(pkt);
  case PAYLOAD_MULTIPART:
    return onMultipart(pkt);
  case PAYLOAD_RAW:
    // Raw data is accepted only as a direct packet at the end of its path. Raw packets with hops
    // left were already forwarded by onDirectWithPath.
    if (pkt->isRouteDirect() && !_tables->wasSeen(pkt)) {
      _tables->markSeen(pkt);
      onRawDataRecv(pkt);
    }
    return ACTION_DROP;
  default:
    return ACTION_DROP; // flood traces and controls, unassigned types
  }
}

DispatcherAction Mesh::onDirectTrace(Packet* pkt) {
  if (pkt->path_len > MAX_TRACE_SNRS || pkt->payload_len < TRACE_HEAD_LEN) return ACTION_DROP;
  uint32_t tag = readLE32(&pkt->payload[0]);
  uint32_t auth = readLE32(&pkt->payload[4]);
  uint8_t flags = pkt->payload[8];
  // The two low flag bits choose the hash width in the route: 1, 2, 4 or 8 bytes.
  uint8_t h = (uint8_t)(1 << (flags & 3));
  int n = pkt->payload_len - TRACE_HEAD_LEN;
  const uint8_t* route = &pkt->payload[TRACE_HEAD_LEN];
  // Each relay adds one SNR byte to the path, so path_len also tells how many route hashes are
  // used up. With 2-byte hashes and path_len 3 the next hop is at route offset 6; in an 8-byte
  // route that is the last one.
  int offset = pkt->path_len * h;

  // The route is used up, so the trace is complete. There is no address test here: each node that
  // hears this last transmission gets the result.
  if (offset >= n) {
    onTraceRecv(pkt, tag, auth, flags, pkt->path, route, (uint8_t)n);
    return ACTION_DROP;
  }
  // A next-hop hash cut short by the payload end matches nobody.
  if (offset + h <= n && isSelfHash(&route[offset], h) && allowPacketForward(pkt) &&
      pkt->path_len < MAX_TRACE_SNRS && !_tables->wasSeen(pkt)) {
    _tables->markSeen(pkt);
    // The path has room for another SNR because the test above stops at 63 entries. Raising
    // path_len also moves the next node on to the following route hash.
    pkt->path[pkt->path_len] = (uint8_t)pkt->_snr;
    pkt->path_len++;
    return resendAction(5, getDirectRetransmitDelay(pkt));
  }
  return ACTION_DROP;
}

DispatcherAction Mesh::onDirectWithPath(Packet* pkt) {
  uint8_t type = pkt->getPayloadType();
  if (type == PAYLOAD_ACK && pkt->payload_len >= 4) {
    // This runs before the seen test, so the handler can be called again for repeated copies of
    // one acknowledgement and has to tolerate that.
    onAckRecv(pkt, readLE32(pkt->payload)); // heard, whether or not we are next hop
  }
  if (!isSelfHash(pkt->path, pkt->getPathHashSize()) || !allowPacketForward(pkt)) return ACTION_DROP;

  // Multi-part packets leave before the seen test below, since they are looked up without their
  // part byte.
  if (type == PAYLOAD_MULTIPART) return forwardMultipartDirect(pkt);
  if (type == PAYLOAD_ACK) {
    // An acknowledgement is not resent as received. Our hash comes off the path first, then
    // routeDirectRecvAcks copies that shortened path into new packets, and the received one is
    // dropped.
    if (!_tables->wasSeen(pkt)) {
      _tables->markSeen(pkt);
      removeSelfFromPath(pkt);
      routeDirectRecvAcks(pkt, 0);
    }
    return ACTION_DROP;
  }
  if (type > PAYLOAD_CONTROL && type < PAYLOAD_RAW) return ACTION_DROP; // unassigned: never forwarded
  if (_tables->wasSeen(pkt)) return ACTION_DROP;
  _tables->markSeen(pkt);
  removeSelfFromPath(pkt);
  return resendAction(0, getDirectRetransmitDelay(pkt));
}

DispatcherAction Mesh::onPeerDatagram(Packet* pkt) {
  // Five bytes are the least that can hold anything: destination hash, source hash, a 2-byte MAC
  // and one byte of ciphertext.
  if (pkt->payload_len < 5 || _tables->wasSeen(pkt)) return ACTION_DROP;
  _tables->markSeen(pkt);

  if (pkt->payload[0] == self_id.pub_key[0]) {
    uint8_t type = pkt->getPayloadType();
    const uint8_t* src_hash = &pkt->payload[1];
    // One source byte can fit several known peers, so each candidate's secret is tried until a MAC
    // agrees. The index i refers to the result of this search, and the handlers receive it as the
    // peer's number.
    int n = searchPeersByHash(src_hash);
    uint8_t secret[32];
    uint8_t data[MAX_PAYLOAD_BYTES];
    for (int i = 0; i < n; i++) {
      getPeerSharedSecret(secret, i);
      int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[2], pkt->payload_len - 2);
      if (len <= 0) continue;

      if (type == PAYLOAD_PATH) {
        // The plaintext is a path-length byte, the path, a type byte and the extra data. With a
        // 6-byte path the type is at data[7] and the extra starts at data[8], so at least 8 bytes
        // are needed. A malformed path is skipped, yet the packet still counts as ours.
        uint8_t pl = data[0];
        int plen = Packet::isValidPathLen(pl) ? Packet::pathByteLen(pl) : -1;
        if (plen >= 0 && 1 + plen + 1 <= len) {
          uint8_t* path = &data[1];
          uint8_t extra_type = data[1 + plen] & 0x0F;
          uint8_t* extra = &data[2 + plen];
          uint8_t extra_len = (uint8_t)(len - (2 + plen));
          // When the handler agrees, a flooded path is answered with the return half: pkt->path
          // lists the relays from the peer to us, which is what the peer needs to reach us
          // directly. The reply itself travels along the path just received. Direct arrivals get
          // no answer, and with an empty pool none is sent.
          if (onPeerPathRecv(pkt, i, secret, path, pl, extra_type, extra, extra_len) && pkt->isRouteFlood()) {
            Packet* reply = createPathReturn(src_hash, secret, pkt->path, (uint8_t)pkt->path_len, 0, nullptr, 0);
            if (reply) sendDirect(reply, path, pl, 500);
          }
        }
      } else {
        onPeerDataRecv(pkt, type, i, secret, data, (size_t)len);
      }
      pkt->markDoNotRetransmit(); // it was for us: not relayed further
      break;
    }
  }
  // If no secret fitted, a flood is still relayed even when the first byte matched ours, because
  // another node may share that byte.
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onAdvert(Packet* pkt) {
  if (pkt->payload_len < ADVERT_HEAD_LEN) return ACTION_DROP;
  if (self_id.matches(pkt->payload)) return ACTION_DROP; // our own, heard back
  if (_tables->wasSeen(pkt)) return ACTION_DROP;
  // Marking before the signature check means that further copies of the same advert cost no second
  // verification, whether it was valid or not.
  _tables->markSeen(pkt);

  size_t app_len = pkt->payload_len - ADVERT_HEAD_LEN;
  // The cap keeps the copy inside message, which has room for 32 bytes of application data.
  if (app_len > MAX_ADVERT_DATA) app_len = MAX_ADVERT_DATA;
  const uint8_t* app_data = &pkt->payload[ADVERT_HEAD_LEN];

  // The signature lies between the timestamp and the application data but covers only those around
  // it, so the signed bytes are joined here in the order createAdvert used.
  uint8_t message[ADVERT_KEY_LEN + ADVERT_TS_LEN + MAX_ADVERT_DATA];
  memcpy(message, pkt->payload, ADVERT_KEY_LEN + ADVERT_TS_LEN);
  memcpy(&message[ADVERT_KEY_LEN + ADVERT_TS_LEN], app_data, app_len);

  Identity id(pkt->payload);
  if (!id.verify(&pkt->payload[ADVERT_KEY_LEN + ADVERT_TS_LEN], message,
                 (int)(ADVERT_KEY_LEN + ADVERT_TS_LEN + app_len))) {
    return ACTION_DROP;
  }
  onAdvertRecv(pkt, id, readLE32(&pkt->payload[ADVERT_KEY_LEN]), app_data, app_len);
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onGroupDatagram(Packet* pkt) {
  if (pkt->payload_len < 4 || _tables->wasSeen(pkt)) return ACTION_DROP;
  _tables->markSeen(pkt);

  GroupChannel channels[MAX_CHANNEL_MATCHES];
  int n = searchChannelsByHash(pkt->payload, channels, MAX_CHANNEL_MATCHES);
  // The search may report more matches than the array holds; only the stored ones can be tried.
  if (n > MAX_CHANNEL_MATCHES) n = MAX_CHANNEL_MATCHES;
  uint8_t data[MAX_PAYLOAD_BYTES];
  for (int i = 0; i < n; i++) {
    // Channels can share a one-byte hash, so the MAC decides which of the candidates the message
    // belongs to.
    int len = Utils::MACThenDecrypt(channels[i].secret, data, &pkt->payload[1], pkt->payload_len - 1);
    if (len > 0) {
      onGroupDataRecv(pkt, pkt->getPayloadType(), channels[i], data, (size_t)len);
      break;
    }
  }
  return routeRecvPacket(pkt); // read or not, group traffic travels on
}

DispatcherAction Mesh::onAnonDatagram(Packet* pkt) {
  // The minimum is one destination byte, the sender's 32-byte public key, a 2-byte MAC and one
  // byte of ciphertext: 36 in all.
  if (pkt->payload_len < 36 || _tables->wasSeen(pkt)) return ACTION_DROP;
  _tables->markSeen(pkt);

  if (pkt->payload[0] == self_id.pub_key[0]) {
    // The sender's full key travels in the packet, so the secret can be computed without knowing
    // the peer beforehand. The seen test and the first-byte match come first and spare the key
    // agreement for most other traffic.
    Identity sender(&pkt->payload[1]);
    uint8_t secret[32];
    self_id.calcSharedSecret(secret, sender);
    uint8_t data[MAX_PAYLOAD_BYTES];
    int len = Utils::MACThenDecrypt(secret, data, &pkt->payload[33], pkt->payload_len - 33);
    if (len > 0) {
      onAnonDataRecv(pkt, secret, sender, data, (size_t)len);
      pkt->markDoNotRetransmit();
    }
  }
  return routeRecvPacket(pkt);
}

DispatcherAction Mesh::onMultipart(Packet* pkt) {
  if (pkt->payload_len < 3) return ACTION_DROP;
  uint8_t inner = pkt->payload[0] & 0x0F;
  if (inner != PAYLOAD_ACK || pkt->payload_len < 5) return ACTION_DROP;
  Packet part;
  // Copies of one acknowledgement differ in the count in their part byte. Without that byte they
  // look the same to the seen table, so the handler runs once per set. The part lives on the stack
  // and must not be released to the pool.
  stripPartByte(pkt, &part);
  if (!_tables->wasSeen(&part)) {
    _tables->markSeen(&part);
    onAckRecv(&part, readLE32(part.payload));
  }
  return ACTION_DROP; // multi-part packets are never flood-relayed
}

// ---- relaying ----

DispatcherAction Mesh::routeRecvPacket(Packet* packet) {
  if (!packet->isRouteFlood() || packet->isMarkedDoNotRetransmit()) return ACTION_DROP;
  uint8_t size = packet->getPathHashSize();
  uint8_t count = packet->getPathHashCount();
  // Both limits are tested before the path is written: the bytes must fit the array and the count
  // must stay at 63 or below. A flood that has reached either limit is not relayed further.
  if ((count + 1) * size > MAX_PATH_BYTES || count + 1 > MAX_HASH_COUNT) return ACTION_DROP;
  if (!allowPacketForward(packet)) return ACTION_DROP;

  // With 2-byte hashes and two earlier relays, our hash goes to path[4] and path[5] and the count
  // becomes 3. This must precede the delay calculation, which uses the packet's new length.
  memcpy(&packet->path[count * size], self_id.pub_key, size);
  packet->setPathHashCount((uint8_t)(count + 1));
  // Priority is the hop count: packets that have travelled less go first.
  return resendAction((uint8_t)(count + 1), getRetransmitDelay(packet));
}

void Mesh::removeSelfFromPath(Packet* pkt) {
  uint8_t size = pkt->getPathHashSize();
  uint8_t count = pkt->getPathHashCount();
  if (count == 0) return;
  // The caller has already checked that the first hash is ours. The ranges overlap, hence memmove:
  // with three 2-byte hashes, 4 bytes move from path[2] to path[0].
  memmove(pkt->path, &pkt->path[size], (size_t)(count - 1) * size);
  pkt->setPathHashCount((uint8_t)(count - 1));
}

void Mesh::routeDirectRecvAcks(Packet* packet, uint32_t delay_millis) {
  if (packet->isMarkedDoNotRetransmit()) return;
  uint8_t len = (uint8_t)packet->payload_len;
  // Extra copies count down in their part byte, and the plain acknowledgement comes last. The
  // delay adds up: starting at 0 with a 100 ms retransmit delay, two extras are queued for 400 and
  // 800 ms, and the plain one also for 800 ms. An empty pool skips one copy without stopping the
  // rest.
  for (uint8_t k = getExtraAckTransmitCount(); k > 0; k--) {
    delay_millis += getDirectRetransmitDelay(packet) + ACK_SPACING;
    Packet* a = createMultiAck(packet->payload, len, k);
    if (a) {
      a->path_len = Packet::copyPath(a->path, packet->path, (uint8_t)packet->path_len);
      setRouteType(a, ROUTE_DIRECT);
      sendPacket(a, 0, delay_millis);
    }
  }
  Packet* a = createAck(packet->payload, len);
  if (a) {
    a->path_len = Packet::copyPath(a->path, packet->path, (uint8_t)packet->path_len);
    setRouteType(a, ROUTE_DIRECT);
    sendPacket(a, 0, delay_millis);
  }
}

DispatcherAction Mesh::forwardMultipartDirect(Packet* pkt) {
  if (pkt->payload_len < 5) return ACTION_DROP;
  uint8_t remaining = pkt->payload[0] >> 4;
  if ((pkt->payload[0] & 0x0F) != PAYLOAD_ACK) return ACTION_DROP;
  Packet part;
  stripPartByte(pkt, &part);
  if (_tables->wasSeen(&part)) return ACTION_DROP;
  _tables->markSeen(&part);
  removeSelfFromPath(&part);
  // The first copy heard triggers the whole new set; later ones are found in the seen table. The
  // wait grows with the copies the previous hop still has to send: 2 remaining gives 900 ms.
  routeDirectRecvAcks(&part, (uint32_t)(remaining + 1) * ACK_SPACING);
  return ACTION_DROP;
}

// ---- builders ----

Packet* Mesh::createAdvert(const LocalIdentity& id, const uint8_t* app_data, size_t app_data_len) {
  // Sizes are checked before a packet is taken from the pool, so a refusal leaves nothing to
  // release. The other builders keep the same order.
  if (app_data_len > MAX_ADVERT_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(PAYLOAD_ADVERT);

  uint8_t* p = pkt->payload;
  memcpy(p, id.pub_key, ADVERT_KEY_LEN);
  writeLE32(&p[ADVERT_KEY_LEN], _rtc->getCurrentTime()); // read once: payload and signature agree

  uint8_t message[ADVERT_KEY_LEN + ADVERT_TS_LEN + MAX_ADVERT_DATA];
  memcpy(message, p, ADVERT_KEY_LEN + ADVERT_TS_LEN);
  copyBytes(&message[ADVERT_KEY_LEN + ADVERT_TS_LEN], app_data, app_data_len);
  id.sign(&p[ADVERT_KEY_LEN + ADVERT_TS_LEN], message, (int)(ADVERT_KEY_LEN + ADVERT_TS_LEN + app_data_len));

  copyBytes(&p[ADVERT_HEAD_LEN], app_data, app_data_len);
  pkt->payload_len = (uint16_t)(ADVERT_HEAD_LEN + app_data_len);
  return pkt;
}

Packet* Mesh::createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                             size_t data_len) {
  // The anonymous request type has its own builder because its payload carries a full sender key
  // in place of the one-byte source hash.
  if (type != PAYLOAD_REQUEST && type != PAYLOAD_RESPONSE && type != PAYLOAD_TEXT) return nullptr;
  if (data_len > MAX_DATAGRAM_DATA) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(type);
  pkt->payload[0] = dest.pub_key[0];
  pkt->payload[1] = self_id.pub_key[0];
  int framed = Utils::encryptThenMAC(secret, &pkt->payload[2], data, (int)data_len);
  pkt->payload_len = (uint16_t)(2 + framed);
  return pkt;
}

Packet* Mesh::createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                                 const uint8_t* secret, const uint8_t* data, size_t data_len) {
  if (type != PAYLOAD_ANON_REQUEST) return nullptr;
  // The 33 bytes in front are the destination hash and the sender's public key. The secret must
  // belong to this sender and destination, as the receiver derives it from the key in the payload.
  if (data_len > maxPlainFor(MAX_PAYLOAD_BYTES - 33)) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(type);
  pkt->payload[0] = dest.pub_key[0];
  memcpy(&pkt->payload[1], sender.pub_key, 32);
  int framed = Utils::encryptThenMAC(secret, &pkt->payload[33], data, (int)data_len);
  pkt->payload_len = (uint16_t)(33 + framed);
  return pkt;
}

Packet* Mesh::createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data,
                                  size_t data_len) {
  if (type != PAYLOAD_GROUP_TEXT && type != PAYLOAD_GROUP_DATA) return nullptr;
  if (data_len > maxPlainFor(MAX_PAYLOAD_BYTES - 1)) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(type);
  pkt->payload[0] = channel.hash[0];
  int framed = Utils::encryptThenMAC(channel.secret, &pkt->payload[1], data, (int)data_len);
  pkt->payload_len = (uint16_t)(1 + framed);
  return pkt;
}

Packet* Mesh::createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path,
                               uint8_t path_len, uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  // An invalid path-length byte could name more bytes than any path holds.
  if (!Packet::isValidPathLen(path_len)) return nullptr;
  size_t plen = Packet::pathByteLen(path_len);
  // With an extra, the plaintext takes plen + extra_len + 2 bytes, so the 5 counted here leaves
  // some to spare: a 6-byte path with 4 extra bytes uses 12 and is counted as 15.
  if (extra_len + plen + 5 > (size_t)MAX_PATH_RETURN_PLAIN) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(PAYLOAD_PATH);
  pkt->payload[0] = dest_hash[0];
  pkt->payload[1] = self_id.pub_key[0];

  uint8_t plain[MAX_PATH_RETURN_PLAIN];
  size_t i = 0;
  plain[i++] = path_len;
  copyBytes(&plain[i], path, plen);
  i += plen;
  if (extra_len > 0) {
    plain[i++] = extra_type;
    copyBytes(&plain[i], extra, extra_len);
    i += extra_len;
  } else {
    plain[i++] = NO_EXTRA;
    _rng->random(&plain[i], 4); // makes every path return unique
    i += 4;
  }
  int framed = Utils::encryptThenMAC(secret, &pkt->payload[2], plain, (int)i);
  pkt->payload_len = (uint16_t)(2 + framed);
  return pkt;
}

Packet* Mesh::createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path, uint8_t path_len,
                               uint8_t extra_type, const uint8_t* extra, size_t extra_len) {
  return createPathReturn(dest.pub_key, secret, path, path_len, extra_type, extra, extra_len);
}

Packet* Mesh::createAck(uint32_t ack_crc) {
  uint8_t b[4];
  // Little-endian order matches readLE32 on the receiving side.
  writeLE32(b, ack_crc);
  return createAck(b, 4);
}

Packet* Mesh::createAck(const uint8_t* ack, uint8_t len) { return createPlain(PAYLOAD_ACK, ack, len); }

Packet* Mesh::createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining) {
  if (len > MAX_PAYLOAD_BYTES - 1) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(PAYLOAD_MULTIPART);
  // The count has four bits, so remaining must not exceed 15; higher bits would be lost in the
  // cast.
  pkt->payload[0] = (uint8_t)((remaining << 4) | PAYLOAD_ACK);
  copyBytes(&pkt->payload[1], ack, len);
  pkt->payload_len = (uint16_t)(1 + len);
  return pkt;
}

Packet* Mesh::createRawData(const uint8_t* data, size_t len) { return createPlain(PAYLOAD_RAW, data, len); }

Packet* Mesh::createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags) {
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(PAYLOAD_TRACE);
  writeLE32(&pkt->payload[0], tag);
  writeLE32(&pkt->payload[4], auth_code);
  pkt->payload[8] = flags;
  // Only the fixed head is written here. sendDirect appends the route, whose hash width must agree
  // with the low two bits of flags.
  pkt->payload_len = TRACE_HEAD_LEN;
  return pkt;
}

Packet* Mesh::createControlData(const uint8_t* data, size_t len) { return createPlain(PAYLOAD_CONTROL, data, len); }

Packet* Mesh::createPlain(uint8_t type, const uint8_t* data, size_t len) {
  if (len > MAX_PAYLOAD_BYTES) return nullptr;
  Packet* pkt = obtainNewPacket();
  if (!pkt) return nullptr;
  pkt->header = headerFor(type);
  copyBytes(pkt->payload, data, len);
  pkt->payload_len = (uint16_t)len;
  return pkt;
}

// ---- senders ----

static uint8_t floodPriority(const Packet* p) {
  // These numbers share a scale with relayed floods, whose priority is their hop count: our own
  // advert, at 3, ranks with a flood leaving its third relay.
  switch (p->getPayloadType()) {
  case PAYLOAD_PATH: return 2;
  case PAYLOAD_ADVERT: return 3;
  default: return 1;
  }
}

void Mesh::sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size) {
  sendFloodAs(packet, ROUTE_FLOOD, nullptr, delay_millis, path_hash_size);
}

void Mesh::sendFlood(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis,
                     uint8_t path_hash_size) {
  sendFloodAs(packet, ROUTE_SCOPED_FLOOD, transport_codes, delay_millis, path_hash_size);
}

void Mesh::sendFloodAs(Packet* packet, uint8_t route, const uint16_t* transport_codes, uint32_t delay_millis,
                       uint8_t path_hash_size) {
  // A trace needs a route in its payload and cannot flood. The packet is released on refusal, so
  // the caller must not touch it after this call in either case.
  if (packet->getPayloadType() == PAYLOAD_TRACE || path_hash_size < 1 || path_hash_size > 3) {
    releasePacket(packet);
    return;
  }
  setRoute(packet, route, transport_codes);
  // The path starts empty, but the hash size chosen here stays with the packet and tells each
  // relay how many bytes to append.
  packet->setPathHashSizeAndCount(path_hash_size, 0);
  _tables->markSeen(packet);
  sendPacket(packet, floodPriority(packet), delay_millis);
}

void Mesh::sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis) {
  setRouteType(packet, ROUTE_DIRECT);
  uint8_t priority;
  if (packet->getPayloadType() == PAYLOAD_TRACE) {
    // path_len is a byte count here: the route travels in the payload.
    if (packet->payload_len + path_len <= MAX_PAYLOAD_BYTES) {
      copyBytes(&packet->payload[packet->payload_len], path, path_len);
      packet->payload_len = (uint16_t)(packet->payload_len + path_len);
    }
    packet->path_len = 0;
    priority = 5;
  } else {
    // For these types path_len is the packed size-and-count byte. A value of 0 skips the copy, so
    // path may then be null.
    packet->path_len = path_len ? Packet::copyPath(packet->path, path, path_len) : 0;
    priority = packet->getPayloadType() == PAYLOAD_PATH ? 1 : 0;
  }
  // Marked only once route, path and payload are final, and before queueing, so a copy heard back
  // from a relay is recognised.
  _tables->markSeen(packet);
  sendPacket(packet, priority, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, uint32_t delay_millis) {
  sendZeroHopAs(packet, ROUTE_DIRECT, nullptr, delay_millis);
}

void Mesh::sendZeroHop(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis) {
  sendZeroHopAs(packet, ROUTE_SCOPED_DIRECT, transport_codes, delay_millis);
}

void Mesh::sendZeroHopAs(Packet* packet, uint8_t route, const uint16_t* transport_codes, uint32_t delay_millis) {
  setRoute(packet, route, transport_codes);
  // An empty path makes each receiver treat the packet as having arrived, and routeRecvPacket does
  // not relay direct packets, so it goes no further than the nodes in radio range.
  packet->path_len = 0;
  _tables->markSeen(packet);
  sendPacket(packet, 0, delay_millis);
}

} // namespace mesh
