// Logins, the anonymous queries, the access list's peer lookups, and the
// requests and text commands of logged-in clients.
#include <ByteOrder.h>
#include <Utils.h>
#include <helpers/RepeaterProtocol.h>
#include <helpers/RoutingPolicy.h>
#include <target.h>

#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "MyMesh.h"
#include "RepeaterStats.h"

namespace {

using mesh::readLE32;
using mesh::writeLE32;

// The names follow an 8-byte header, so 8 + 172 fills the 180 bytes of REPLY_MAX exactly.
constexpr int ANON_REGIONS_ROOM = 172;
constexpr int REPLY_MAX = 180;          // every reply body stays within this
constexpr int NEIGHBOUR_ENTRIES_MAX = 130;
constexpr uint8_t TELEM_CHANNEL_SELF = 1;

constexpr uint32_t REPLY_DELAY_MS = 300;
// Shorter than the text reply's delay, so the acknowledgement of a plain text falls due before the
// command's answer.
constexpr uint32_t ACK_DELAY_MS = 200;
constexpr uint32_t TEXT_REPLY_DELAY_MS = 600;
constexpr int CONTACTS_SAVE_DELAY_MS = 5000;

} // namespace

// ---- Anonymous requests: logins and queries ----

void MyMesh::onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                            uint8_t* data, size_t len) {
  if (packet->getPayloadType() != mesh::PAYLOAD_ANON_REQUEST || len < 5) return;

  uint32_t sender_timestamp = readLE32(data);
  data[len] = 0; // the password text always ends
  reply_path_len = 0xFF;

  uint8_t code = data[4];
  uint8_t reply_len = 0;
  if (code == 0 || code > ANON_QUERY_MAX) {
    reply_len = handleLoginReq(sender, secret, sender_timestamp, data + 4, packet->isRouteFlood());
  } else if (packet->isRouteDirect() && code <= ANON_CLOCK) {
    // A reply path that runs past the data would be read from stale bytes.
    if (len < 6 || (mesh::Packet::isValidPathLen(data[5]) && 6 + (size_t)mesh::Packet::pathByteLen(data[5]) > len)) return;
    if (code == ANON_REGIONS) reply_len = handleAnonRegionsReq(sender, sender_timestamp, data + 5);
    else if (code == ANON_OWNER) reply_len = handleAnonOwnerReq(sender, sender_timestamp, data + 5);
    else reply_len = handleAnonClockReq(sender, sender_timestamp, data + 5);
  }
  if (reply_len == 0) return;

  ClientInfo* client = acl.getClient(sender.pub_key, PUB_KEY_SIZE);
  bool have_out_path = client && client->out_path_len != 0xFF;
  uint8_t hash_size = packet->getPathHashSize();
  mesh::ReplyRoute route = mesh::chooseReplyRoute(packet->isRouteFlood(), reply_path_len != 0xFF, have_out_path);

  if (route == mesh::REPLY_ROUTE_PATH_RETURN) {
    mesh::Packet* reply = createPathReturn(sender, secret, packet->path, (uint8_t)packet->path_len,
                                           mesh::PAYLOAD_RESPONSE, reply_data, reply_len);
    if (reply) sendFloodReply(reply, REPLY_DELAY_MS, hash_size);
    return;
  }
  mesh::Packet* reply = createDatagram(mesh::PAYLOAD_RESPONSE, sender, secret, reply_data, reply_len);
  if (!reply) return;
  if (route == mesh::REPLY_ROUTE_DIRECT_SUPPLIED) sendDirect(reply, reply_path, reply_path_len, REPLY_DELAY_MS);
  else if (route == mesh::REPLY_ROUTE_DIRECT_OUT_PATH)
    sendDirect(reply, client->out_path, client->out_path_len, REPLY_DELAY_MS);
  else sendFloodReply(reply, REPLY_DELAY_MS, hash_size);
}

// Checks a login and fills reply_data, returning the reply length or 0 for no answer. An empty
// password from a known key skips the password and timestamp checks and leaves the role alone;
// from an unknown key it goes through the comparisons like any other password and can only match
// an empty guest password.
uint8_t MyMesh::handleLoginReq(const mesh::Identity& sender, const uint8_t* secret, uint32_t sender_timestamp,
                               const uint8_t* data, bool is_flood) {
  const char* password = (const char*)data;
  // A key-only login keeps a known client's role and timestamps as they are.
  ClientInfo* client = password[0] == 0 ? acl.getClient(sender.pub_key, PUB_KEY_SIZE) : nullptr;

  if (!client) {
    uint8_t role;
    // An empty admin password opens no admin login: that would hand the
    // node to anyone within range.
    if (_prefs.password[0] != 0 && strcmp(password, _prefs.password) == 0) role = PERM_ACL_ADMIN;
    else if (strcmp(password, _prefs.guest_password) == 0) role = PERM_ACL_GUEST;
    else return 0;

    // Replay check before the entry is made: a refused login must not leave
    // an entry with an all-zero secret behind, nor evict another client.
    ClientInfo* known = acl.getClient(sender.pub_key, PUB_KEY_SIZE);
    // The timestamp must be strictly newer: with 1000 on record, 1000 is refused and 1001
    // accepted. For an unknown key the record counts as 0.
    if (sender_timestamp <= (known ? known->last_timestamp : 0)) return 0; // replay
    client = acl.putClient(sender, 0);
    client->last_timestamp = sender_timestamp;
    client->last_activity = getRTCClock()->getCurrentTime();
    // Only the role bits are replaced; other permission bits granted earlier survive a new login.
    client->permissions = (uint8_t)((client->permissions & ~PERM_ACL_ROLE_MASK) | role);
    // Kept so that getPeerSharedSecret can supply it for this client's later packets.
    memcpy(client->shared_secret, secret, sizeof(client->shared_secret));
    // A guest login does not by itself schedule a write of the access list.
    if (role != PERM_ACL_GUEST) dirty_contacts_expiry = futureMillis(CONTACTS_SAVE_DELAY_MS);
  }
  // The old path is forgotten on a flooded login; until onPeerPathRecv stores a new one,
  // sendToClient floods.
  if (is_flood) client->out_path_len = 0xFF; // it answers by the path the login took

  writeLE32(reply_data, getRTCClock()->getCurrentTimeUnique());
  reply_data[4] = 0;
  reply_data[5] = 0;
  reply_data[6] = client->isAdmin() ? 1 : 0;
  reply_data[7] = client->permissions;
  getRNG()->random(&reply_data[8], 4);
  reply_data[12] = LOGIN_REPLY_LEVEL;
  return LOGIN_REPLY_LEN;
}

// The shared start of the three queries; the query's own bytes go from offset 8.
// False when the query gets no answer.
bool MyMesh::startAnonReply(uint32_t sender_timestamp, const uint8_t* data) {
  uint32_t now = getRTCClock()->getCurrentTime();
  // One limiter serves the three queries and does not tell senders apart. It is asked before the
  // path is checked, so a query with a malformed path goes through it too.
  if (!anon_limiter.allow(now)) return false;
  if (!mesh::Packet::isValidPathLen(data[0])) return false;
  // Setting the length is what tells onAnonDataRecv that a return path was supplied. It must be a
  // valid length before writePath copies that much into reply_path.
  reply_path_len = data[0];
  mesh::Packet::writePath(reply_path, data + 1, reply_path_len);
  // The asker's own timestamp comes back first, which lets it match the answer to its query; the
  // node's clock follows at offset 4.
  writeLE32(reply_data, sender_timestamp);
  writeLE32(reply_data + 4, now);
  return true;
}

uint8_t MyMesh::handleAnonRegionsReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender;
  if (!startAnonReply(sender_timestamp, data)) return 0;
  int n = region_map.exportNamesTo((char*)&reply_data[8], ANON_REGIONS_ROOM, REGION_DENY_FLOOD, false);
  return (uint8_t)(8 + n);
}

uint8_t MyMesh::handleAnonOwnerReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender;
  if (!startAnonReply(sender_timestamp, data)) return 0;
  int n = snprintf((char*)&reply_data[8], sizeof(reply_data) - 8, "%s\n%s", _prefs.node_name, _prefs.owner_info);
  // snprintf returns the length the whole text would need, even when it had to cut it. The limit
  // is the buffer less the 8-byte header and the terminator: a 184-byte buffer would allow 175
  // characters.
  return (uint8_t)(8 + std::min(n, (int)sizeof(reply_data) - 9));
}

uint8_t MyMesh::handleAnonClockReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender;
  if (!startAnonReply(sender_timestamp, data)) return 0;
  reply_data[8] = _prefs.disable_fwd ? 0x80 : 0;
  return 9;
}

// ---- Peer lookups for the protocol core ----

int MyMesh::searchPeersByHash(const uint8_t* hash) {
  int n = 0;
  // Different clients can share a hash, so each match is kept. The core then names a client by its
  // position in this result, not by its place in the access list.
  for (int i = 0; i < acl.getNumClients() && n < ClientACL::MAX_CLIENTS; i++) {
    if (acl.getClientByIdx(i)->id.isHashMatch(hash)) matching_peer_indexes[n++] = i;
  }
  return n;
}

ClientInfo* MyMesh::matchedClient(int sender_idx) {
  if (sender_idx < 0 || sender_idx >= ClientACL::MAX_CLIENTS) return nullptr;
  // Two steps of lookup: if entries 2 and 5 matched, peer index 1 leads to entry 5. The second
  // bounds check covers a list that has become shorter since the search.
  int i = matching_peer_indexes[sender_idx];
  if (i < 0 || i >= acl.getNumClients()) return nullptr;
  return acl.getClientByIdx(i);
}

void MyMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  ClientInfo* client = matchedClient(peer_idx);
  // Without a matching client dest_secret is left unwritten.
  if (client) memcpy(dest_secret, client->shared_secret, sizeof(client->shared_secret));
}

// ---- Requests, text commands and returned paths from clients ----

void MyMesh::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                            uint8_t* data, size_t len) {
  ClientInfo* client = matchedClient(sender_idx);
  if (!client || len < 5) return;
  // A text needs at least one character after its five-byte header and an admin as its sender;
  // otherwise it is dropped without an acknowledgement.
  if (type == mesh::PAYLOAD_REQUEST) onClientRequest(packet, client, secret, data, len);
  else if (type == mesh::PAYLOAD_TEXT && len > 5 && client->isAdmin()) onClientText(packet, client, secret, data, len);
}

void MyMesh::onClientRequest(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data,
                             size_t len) {
  uint32_t ts = readLE32(data);
  // Unlike texts, a request with the same timestamp as the last one is dropped, so a client must
  // use a new timestamp to ask again.
  if (ts <= client->last_timestamp) return;
  int reply_len = handleRequest(client, ts, data + 4, len - 4);
  if (reply_len == 0) return;
  // Recorded only once there is an answer: a refused or unknown request does not use up its
  // timestamp.
  client->last_timestamp = ts;
  client->last_activity = getRTCClock()->getCurrentTime();

  if (packet->isRouteFlood()) {
    mesh::Packet* reply = createPathReturn(client->id, secret, packet->path, (uint8_t)packet->path_len,
                                           mesh::PAYLOAD_RESPONSE, reply_data, reply_len);
    if (reply) sendFloodReply(reply, REPLY_DELAY_MS, packet->getPathHashSize());
    return;
  }
  mesh::Packet* reply = createDatagram(mesh::PAYLOAD_RESPONSE, client->id, secret, reply_data, reply_len);
  if (reply) sendToClient(reply, client->out_path, client->out_path_len, REPLY_DELAY_MS, packet);
}

void MyMesh::onClientText(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data,
                          size_t len) {
  uint32_t ts = readLE32(data);
  uint8_t text_type = data[4] >> 2; // bits 0-1: the sender's attempt number
  if (text_type != TEXT_TYPE_PLAIN && text_type != TEXT_TYPE_COMMAND_DATA) return;
  if (ts < client->last_timestamp) return;
  bool is_retry = ts == client->last_timestamp;
  client->last_timestamp = ts;
  client->last_activity = getRTCClock()->getCurrentTime();
  data[len] = 0;
  char* command = (char*)&data[5];

  // The command may rearrange the access list ("setperm"), so the answer's
  // address is taken first.
  mesh::Identity to = client->id;
  uint8_t out_path[mesh::MAX_PATH_BYTES];
  uint8_t out_path_len = mesh::Packet::copyPath(out_path, client->out_path, client->out_path_len);

  if (text_type == TEXT_TYPE_PLAIN) {
    uint32_t ack;
    mesh::Utils::sha256((uint8_t*)&ack, sizeof(ack), data, 5 + (int)strlen(command), to.pub_key, PUB_KEY_SIZE);
    mesh::Packet* a = createAck(ack);
    if (a) sendToClient(a, out_path, out_path_len, ACK_DELAY_MS, packet);
  }

  uint8_t temp[5 + CommonCLI::REPLY_SIZE + 1];
  char* reply = (char*)&temp[5];
  reply[0] = 0;
  if (!is_retry) handleCommand(ts, command, reply); // a retry's reply is already on its way
  size_t text_len = strnlen(reply, CommonCLI::REPLY_SIZE);
  if (text_len == 0) return;

  uint32_t t = getRTCClock()->getCurrentTimeUnique();
  if (t == ts) t++; // the reply must not look like the command
  writeLE32(temp, t);
  temp[4] = TEXT_TYPE_COMMAND_DATA << 2;
  mesh::Packet* r = createDatagram(mesh::PAYLOAD_TEXT, to, secret, temp, 5 + text_len);
  if (r) sendToClient(r, out_path, out_path_len, TEXT_REPLY_DELAY_MS, packet);
}

void MyMesh::sendToClient(mesh::Packet* pkt, const uint8_t* out_path, uint8_t out_path_len, uint32_t delay_millis,
                          const mesh::Packet* request) {
  // 0xFF stands for an unknown path; the flooded reply then uses the hash size of the request it
  // answers.
  if (out_path_len != 0xFF) sendDirect(pkt, out_path, out_path_len, delay_millis);
  else sendFloodReply(pkt, delay_millis, request->getPathHashSize());
}

bool MyMesh::onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                            uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  (void)packet; (void)secret; (void)extra_type; (void)extra; (void)extra_len;
  ClientInfo* client = matchedClient(sender_idx);
  if (client) {
    // From now on replies to this client can go direct. Anything carried along with the path is
    // ignored.
    client->out_path_len = mesh::Packet::copyPath(client->out_path, path, path_len);
    client->last_activity = getRTCClock()->getCurrentTime();
  }
  return false; // a repeater never returns a path of its own
}

int MyMesh::handleRequest(ClientInfo* sender, uint32_t sender_timestamp, uint8_t* payload, size_t payload_len) {
  if (payload_len < 1) return 0;
  writeLE32(reply_data, sender_timestamp);
  switch (payload[0]) {
  case REQ_STATUS: {
    writeStats(&reply_data[4]);
    return 4 + (int)sizeof(RepeaterStats);
  }
  case REQ_TELEMETRY: {
    uint8_t perm_mask = payload_len > 1 ? (uint8_t)~payload[1] : 0xFF;
    telemetry.reset();
    telemetry.addVoltage(TELEM_CHANNEL_SELF, (float)_board->getBattMilliVolts() / 1000.0f);
    if ((sender->permissions & PERM_ACL_ROLE_MASK) == PERM_ACL_GUEST) perm_mask = 0;
    sensors.querySensors(perm_mask, telemetry);
    float temperature = _board->getMCUTemperature();
    if (!isnan(temperature)) telemetry.addTemperature(TELEM_CHANNEL_SELF, temperature);
    int n = std::min((int)telemetry.getSize(), REPLY_MAX);
    memcpy(&reply_data[4], telemetry.getBuffer(), n);
    return 4 + n;
  }
  case REQ_ACL: {
    if (!sender->isAdmin() || payload_len < 3 || payload[1] != 0 || payload[2] != 0) return 0;
    int ofs = 4;
    for (int i = 0; i < acl.getNumClients() && ofs + 7 <= REPLY_MAX; i++) {
      ClientInfo* c = acl.getClientByIdx(i);
      if (c->permissions == 0) continue;
      memcpy(&reply_data[ofs], c->id.pub_key, 6);
      reply_data[ofs + 6] = c->permissions;
      ofs += 7;
    }
    return ofs;
  }
  case REQ_NEIGHBOURS:
    if (payload_len < 7 || payload[1] != 0) return 0;
    return fillNeighboursReply(payload[2], mesh::readLE16(&payload[3]), payload[5], payload[6]);
  case REQ_OWNER: {
    int n = snprintf((char*)&reply_data[4], sizeof(reply_data) - 4, "%s\n%s\n%s", getFirmwareVer(),
                     _prefs.node_name, _prefs.owner_info);
    return 4 + std::min(n, (int)sizeof(reply_data) - 5);
  }
  default:
    return 0;
  }
}

// Fills a local record and copies its bytes, so dest needs no particular alignment. The struct's
// layout is what goes out on the air: moving or resizing a field changes the reply for its
// readers.
void MyMesh::writeStats(uint8_t* dest) {
  RadioLibWrapper& radio = driver();
  RepeaterStats s;
  s.batt_milli_volts = _board->getBattMilliVolts();
  s.curr_tx_queue_len = (uint16_t)_mgr->getOutboundTotal();
  s.noise_floor = (int16_t)radio.getNoiseFloor();
  s.last_rssi = (int16_t)radio.getLastRSSI();
  s.n_packets_recv = radio.getPacketsRecv();
  s.n_packets_sent = radio.getPacketsSent();
  s.total_air_time_secs = (uint32_t)(getTotalAirTime() / 1000);
  // Milliseconds are divided while still 64 bits wide and narrowed only as seconds.
  s.total_up_time_secs = (uint32_t)(uptime_millis / 1000);
  s.n_sent_flood = getNumSentFlood();
  s.n_sent_direct = getNumSentDirect();
  s.n_recv_flood = getNumRecvFlood();
  s.n_recv_direct = getNumRecvDirect();
  s.err_events = getErrFlags();
  // Sent in quarter dB to keep the fraction in an integer: -7.25 dB becomes -29.
  s.last_snr = (int16_t)(radio.getLastSNR() * 4);
  s.n_direct_dups = (uint16_t)seenTable().getNumDirectDups();
  s.n_flood_dups = (uint16_t)seenTable().getNumFloodDups();
  s.total_rx_air_time_secs = (uint32_t)(getReceiveAirTime() / 1000);
  s.n_recv_errors = radio.getPacketsRecvErrors();
  memcpy(dest, &s, sizeof(s));
}

int MyMesh::fillNeighboursReply(uint8_t count, uint16_t offset, uint8_t order_by, uint8_t prefix_len) {
  if (prefix_len > PUB_KEY_SIZE) prefix_len = PUB_KEY_SIZE;
  // Pointers are sorted rather than entries, so the neighbour table keeps its order. Empty slots,
  // with a heard time of 0, are skipped here.
  NeighbourInfo* heard[MAX_NEIGHBOURS];
  int known = 0;
  for (int i = 0; i < MAX_NEIGHBOURS; i++) {
    if (neighbours[i].heard_timestamp != 0) heard[known++] = &neighbours[i];
  }
  auto by = [&](auto less) { std::sort(heard, heard + known, less); };
  // 0 is latest heard first, 1 earliest first, 2 strongest signal first and 3 weakest first.
  // Entries that compare equal come in no fixed order.
  switch (order_by) {
  case 0: by([](const NeighbourInfo* a, const NeighbourInfo* b) { return a->heard_timestamp > b->heard_timestamp; }); break;
  case 1: by([](const NeighbourInfo* a, const NeighbourInfo* b) { return a->heard_timestamp < b->heard_timestamp; }); break;
  case 2: by([](const NeighbourInfo* a, const NeighbourInfo* b) { return a->snr > b->snr; }); break;
  case 3: by([](const NeighbourInfo* a, const NeighbourInfo* b) { return a->snr < b->snr; }); break;
  default: break; // table order
  }

  uint32_t now = getRTCClock()->getCurrentTime();
  // The key prefix, four bytes of age and one of signal. A 6-byte prefix makes 11 bytes, so 11
  // entries fit in 130; a 32-byte one makes 37, so 3 fit.
  int entry_size = prefix_len + 5;
  int written = 0, bytes = 0;
  uint8_t* out = &reply_data[8];
  // An offset at or past the number of known neighbours gives no entries, but the reply is still
  // sent with its counts.
  for (int idx = 0; idx < count && idx + offset < known; idx++) {
    if (bytes + entry_size > NEIGHBOUR_ENTRIES_MAX) break;
    const NeighbourInfo* n = heard[idx + offset];
    memcpy(out + bytes, n->id.pub_key, prefix_len);
    // The age in seconds, not the time heard, so the reader need not share this node's clock.
    writeLE32(out + bytes + prefix_len, now - n->heard_timestamp);
    out[bytes + prefix_len + 4] = (uint8_t)n->snr;
    bytes += entry_size;
    written++;
  }
  // The total known goes at offset 4 and the number in this reply at offset 6. Comparing them
  // shows the reader whether to ask again with a higher offset.
  int16_t known16 = (int16_t)known;
  memcpy(&reply_data[4], &known16, 2);
  uint16_t written16 = (uint16_t)written;
  memcpy(&reply_data[6], &written16, 2);
  return 8 + bytes;
}
