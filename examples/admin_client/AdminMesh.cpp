/*
 * Turns what the protocol core hears into Heard records, appended to the inbox in order of arrival
 * and left for the session to interpret. setTarget has to run first: until then no sender hash
 * matches, so nothing can be attributed to a peer. The shared secret it derives is then handed
 * back to the core for peer index 0.
 */
#include "AdminMesh.h"

#include <Packet.h>
#include <helpers/AdvertDataHelpers.h>

#include <cstring>

namespace admin {

namespace {
constexpr uint8_t ADV_TYPE_REPEATER = 2;
}

void AdminMesh::setTarget(const mesh::Identity& repeater) {
  _target = repeater;
  self_id.calcSharedSecret(_secret, repeater);
  _has_target = true;
}

int AdminMesh::searchPeersByHash(const uint8_t* hash) { return _has_target && _target.isHashMatch(hash) ? 1 : 0; }

// Index 0 stands for the target; for another index the buffer is left as it was.
void AdminMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  if (peer_idx == 0) memcpy(dest_secret, _secret, sizeof(_secret));
}

void AdminMesh::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int, const uint8_t*, uint8_t* data, size_t len) {
  if (type != PAYLOAD_RESPONSE && type != PAYLOAD_TEXT) return; // a repeater sends us no requests
  Heard h;
  h.kind = type == PAYLOAD_TEXT ? Heard::TEXT : Heard::RESPONSE;
  h.data.assign(data, data + len);
  h.flood = packet->isRouteFlood();
  inbox.push_back(std::move(h));
}

bool AdminMesh::onPeerPathRecv(mesh::Packet* packet, int, const uint8_t*, uint8_t* path, uint8_t path_len,
                               uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  Heard p;
  p.kind = Heard::PATH;
  p.path_len = path_len;
  mesh::Packet::writePath(p.path, path, path_len);
  p.flood = packet->isRouteFlood();
  inbox.push_back(p);
  // A reply may travel inside the returned path. It becomes a second record behind the path, so a
  // reader taking them in order knows the route before it sees the reply.
  if ((extra_type == PAYLOAD_RESPONSE || extra_type == PAYLOAD_TEXT) && extra_len > 0) {
    Heard h;
    h.kind = extra_type == PAYLOAD_TEXT ? Heard::TEXT : Heard::RESPONSE;
    h.data.assign(extra, extra + extra_len);
    h.flood = p.flood;
    inbox.push_back(std::move(h));
  }
  // Returning our own path lets the repeater answer us directly from now on.
  return true;
}

void AdminMesh::onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t, const uint8_t* app_data,
                             size_t app_data_len) {
  AdvertDataParser parser(app_data, (uint8_t)app_data_len);
  if (!parser.isValid() || parser.getType() != ADV_TYPE_REPEATER) return;
  Heard h;
  h.kind = Heard::ADVERT;
  h.from = id;
  // The app data is kept unparsed; the session parses it again for the name.
  h.data.assign(app_data, app_data + app_data_len);
  h.path_len = (uint8_t)packet->path_len;
  mesh::Packet::writePath(h.path, packet->path, h.path_len);
  h.flood = packet->isRouteFlood();
  inbox.push_back(std::move(h));
}

void AdminMesh::onAckRecv(mesh::Packet*, uint32_t ack_crc) {
  Heard h;
  h.kind = Heard::ACK;
  h.ack = ack_crc;
  inbox.push_back(h);
}

} // namespace admin
