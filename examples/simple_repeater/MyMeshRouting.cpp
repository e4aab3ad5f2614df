// What the repeater relays, how long it waits, and the region scope of the
// floods it sends itself.
#include <helpers/RoutingPolicy.h>
#include <math.h>

#include "MyMesh.h"

namespace {

// How often the node's own hash may appear in a flood's path before the
// flood counts as looped, by path hash size (index 0 unused).
const uint8_t max_loop_minimal[] = {0, 4, 2, 1};
const uint8_t max_loop_moderate[] = {0, 2, 1, 1};
const uint8_t max_loop_strict[] = {0, 1, 1, 1};

// Air time x factor as whole milliseconds; a negative or absurd factor read
// from a damaged preference file gives 0 rather than an undefined conversion.
uint32_t scaledAirtime(uint32_t air_time, float factor) {
  float t = (float)air_time * factor;
  if (!(t > 0.0f)) return 0;
  if (t >= 400000000.0f) return 400000000u; // keeps 5 x t + 1 within 32 bits
  return (uint32_t)t;
}

} // namespace

mesh::DispatcherAction MyMesh::onRecvPacket(mesh::Packet* pkt) {
  switch (pkt->getRouteType()) {
  case ROUTE_SCOPED_FLOOD:
    recv_pkt_region = region_map.findMatch(pkt, REGION_DENY_FLOOD);
    break;
  case ROUTE_FLOOD: {
    RegionEntry* wildcard = region_map.getWildcard();
    recv_pkt_region = (wildcard->flags & REGION_DENY_FLOOD) ? nullptr : wildcard;
    break;
  }
  default:
    recv_pkt_region = nullptr;
    break;
  }
  return mesh::Mesh::onRecvPacket(pkt);
}

bool MyMesh::allowPacketForward(const mesh::Packet* packet) {
  if (_prefs.disable_fwd) return false;
  if (!packet->isRouteFlood()) return true;
  if (mesh::isFloodHopLimitExceeded(packet, _prefs.flood_max, _prefs.flood_max_unscoped, _prefs.flood_max_advert))
    return false;
  if (!recv_pkt_region) return false; // unknown region, or the wildcard denies flooding
  if (_prefs.loop_detect) {
    const uint8_t* table = _prefs.loop_detect == 1   ? max_loop_minimal
                           : _prefs.loop_detect == 2 ? max_loop_moderate
                                                     : max_loop_strict;
    if (isLooped(packet, table)) return false;
  }
  return true;
}

bool MyMesh::isLooped(const mesh::Packet* packet, const uint8_t* max_counters) {
  uint8_t size = packet->getPathHashSize();
  uint8_t count = packet->getPathHashCount();
  if (size > 3 || (int)count * size > MAX_PATH_BYTES) return false; // not a valid path
  int seen = 0;
  for (int i = 0; i < count; i++) {
    if (self_id.isHashMatch(&packet->path[i * size], size)) seen++;
  }
  return seen >= max_counters[size];
}

int MyMesh::calcRxDelay(float score, uint32_t air_time) const {
  if (_prefs.rx_delay_base <= 0.0f) return 0;
  double d = ((double)powf(_prefs.rx_delay_base, 0.85f - score) - 1.0) * air_time;
  if (!(d < 2147483647.0)) return 2147483647; // the dispatcher caps the wait anyway
  return (int)d;
}

uint32_t MyMesh::getRetransmitDelay(const mesh::Packet* packet) {
  uint32_t t = scaledAirtime(_radio->getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2),
                             _prefs.tx_delay_factor);
  return _rng->nextInt(0, 5 * t + 1);
}

uint32_t MyMesh::getDirectRetransmitDelay(const mesh::Packet* packet) {
  uint32_t t = scaledAirtime(_radio->getEstAirtimeFor(packet->getPathByteLen() + packet->payload_len + 2),
                             _prefs.direct_tx_delay_factor);
  return _rng->nextInt(0, 5 * t + 1);
}

void MyMesh::sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis,
                             uint8_t path_hash_size) {
  if (scope.isNull()) {
    sendFlood(pkt, delay_millis, path_hash_size);
    return;
  }
  uint16_t codes[2] = {scope.calcTransportCode(pkt), 0};
  sendFlood(pkt, codes, delay_millis, path_hash_size);
}

void MyMesh::sendFloodReply(mesh::Packet* packet, unsigned long delay_millis, uint8_t path_hash_size) {
  bool is_wildcard = recv_pkt_region && recv_pkt_region->isWildcard();
  TransportKey req_scope;
  bool request_scope_known =
      recv_pkt_region && !is_wildcard && region_map.getTransportKeysFor(*recv_pkt_region, &req_scope, 1) > 0;
  switch (mesh::chooseReplyScope(request_scope_known, is_wildcard, !default_scope.isNull())) {
  case mesh::REPLY_SCOPE_REQUEST:
    sendFloodScoped(req_scope, packet, (uint32_t)delay_millis, path_hash_size);
    break;
  case mesh::REPLY_SCOPE_DEFAULT:
    sendFloodScoped(default_scope, packet, (uint32_t)delay_millis, path_hash_size);
    break;
  case mesh::REPLY_SCOPE_NONE:
    sendFlood(packet, (uint32_t)delay_millis, path_hash_size);
    break;
  }
}
