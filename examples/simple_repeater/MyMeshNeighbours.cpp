// The table of repeaters heard directly, and node discovery.
#include <ByteOrder.h>
#include <Utils.h>
#include <algorithm>
#include <stdio.h>
#include <string.h>

#include "MyMesh.h"

using mesh::readLE32;
using mesh::writeLE32;

namespace {

// Codes {0, 0} mark a packet shared beyond its scope; it says nothing about
// who is in direct range.
bool isShare(const mesh::Packet* packet) {
  return packet->hasTransportCodes() && packet->transport_codes[0] == 0 && packet->transport_codes[1] == 0;
}

} // namespace

// One pass both looks for the id and picks a victim: a match ends the search, otherwise the entry
// heard longest ago is overwritten. Empty slots have heard_timestamp 0, so they are filled before
// any real entry is lost.
void MyMesh::putNeighbour(const mesh::Identity& id, uint32_t timestamp, float snr) {
  NeighbourInfo* target = &neighbours[0];
  for (int i = 0; i < MAX_NEIGHBOURS; i++) {
    if (neighbours[i].id.matches(id)) {
      target = &neighbours[i];
      break;
    }
    if (neighbours[i].heard_timestamp < target->heard_timestamp) target = &neighbours[i];
  }
  target->id = id;
  target->advert_timestamp = timestamp;
  target->heard_timestamp = getRTCClock()->getCurrentTime();
  // Kept in quarter dB, so 6.25 becomes 25; an int8_t covers -32 to 31.75 dB.
  target->snr = (int8_t)(snr * 4);
}

void MyMesh::onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp,
                          const uint8_t* app_data, size_t app_data_len) {
  mesh::Mesh::onAdvertRecv(packet, id, timestamp, app_data, app_data_len);
  // A non-empty path means some other node relayed the advert, so its SNR would describe the relay
  // and not the advertiser.
  if (packet->getPathHashCount() != 0 || isShare(packet)) return;
  AdvertDataParser parser(app_data, (uint8_t)app_data_len);
  if (parser.isValid() && parser.getType() == ADV_TYPE_REPEATER) putNeighbour(id, timestamp, packet->getSNR());
}

void MyMesh::sendNodeDiscoverReq() {
  uint8_t req[10];
  req[0] = DISCOVERY_REQUEST; // full keys wanted
  req[1] = 1 << ADV_TYPE_REPEATER;
  uint8_t tag[4];
  _rng->random(tag, sizeof(tag));
  memcpy(&req[2], tag, 4);
  // Zero switches off the age filter, since no modification time is below it.
  writeLE32(&req[6], 0); // since
  // Answers are matched against this tag, so a new request makes late answers to the previous one
  // be ignored.
  pending_discover_tag = readLE32(tag);
  pending_discover_until = futureMillis(60000);
  mesh::Packet* pkt = createControlData(req, sizeof(req));
  if (pkt) sendZeroHop(pkt, 0);
}

void MyMesh::onControlDataRecv(mesh::Packet* packet) {
  const uint8_t* data = packet->payload;
  size_t len = packet->payload_len;
  uint8_t type = data[0] & 0xF0;
  uint32_t now = getRTCClock()->getCurrentTime();

  if (type == DISCOVERY_REQUEST) {
    // A request that gets this far uses up an answer even when its filter excludes repeaters.
    if (len < 6 || _prefs.disable_fwd || !discover_limiter.allow(now)) return;
    uint8_t filter = data[1];
    uint32_t tag = readLE32(&data[2]);
    // The since field is optional; a request of 6 to 9 bytes counts as since 0.
    uint32_t since = len >= 10 ? readLE32(&data[6]) : 0;
    if (!(filter & (1 << ADV_TYPE_REPEATER)) || _prefs.discovery_mod_timestamp < since) return;

    uint8_t resp[6 + PUB_KEY_SIZE];
    resp[0] = DISCOVERY_RESPONSE | ADV_TYPE_REPEATER;
    resp[1] = (uint8_t)packet->_snr;
    writeLE32(&resp[2], tag);
    int key_len = (data[0] & DISCOVER_PREFIX_ONLY) ? 8 : PUB_KEY_SIZE;
    memcpy(&resp[6], self_id.pub_key, key_len);
    mesh::Packet* pkt = createControlData(resp, 6 + key_len);
    // The random wait spreads out the answers of several repeaters that heard the same request.
    // With a scaled air time of 100 ms the draw reaches about 500 ms, and the wait about 2000 ms.
    if (pkt) sendZeroHop(pkt, 4 * getRetransmitDelay(pkt));
  } else if (type == DISCOVERY_RESPONSE && len >= 6) {
    if ((data[0] & 0x0F) != ADV_TYPE_REPEATER || len < 6 + PUB_KEY_SIZE) return; // prefixes are of no use here
    if (pending_discover_tag == 0 || millisHasNowPassed(pending_discover_until)) {
      pending_discover_tag = 0;
      return;
    }
    // The tag stays set after a match, so many repeaters can answer one request until the time
    // runs out.
    if (readLE32(&data[2]) != pending_discover_tag) return;
    mesh::Identity id(&data[6]);
    if (id.matches(self_id)) return;
    // The response carries no timestamp, so the local clock stands in for the advert time.
    putNeighbour(id, now, packet->getSNR());
  }
}

void MyMesh::formatNeighborsReply(char* reply) {
  NeighbourInfo* sorted[MAX_NEIGHBOURS];
  int n = 0;
  for (int i = 0; i < MAX_NEIGHBOURS; i++) {
    if (neighbours[i].heard_timestamp) sorted[n++] = &neighbours[i];
  }
  std::sort(sorted, sorted + n,
            [](const NeighbourInfo* a, const NeighbourInfo* b) { return a->heard_timestamp > b->heard_timestamp; });

  uint32_t now = getRTCClock()->getCurrentTime();
  char* dp = reply;
  // An entry is at most 26 characters, so starting one at 133 stays within 159.
  for (int i = 0; i < n && dp - reply <= 133; i++) {
    if (i > 0) *dp++ = '\n';
    char hex[9];
    mesh::Utils::toHex(hex, sorted[i]->id.pub_key, 4);
    // Key prefix, seconds since heard, SNR in quarter dB: heard at 1000, listed at 1045 with 6.25
    // dB, an entry ends in ":45:25".
    dp += sprintf(dp, "%s:%d:%d", hex, (int)(now - sorted[i]->heard_timestamp), (int)sorted[i]->snr);
  }
  if (dp == reply) strcpy(reply, "-none-");
  else *dp = 0;
}

// Clears every entry whose key starts with the given bytes, so a short prefix may remove several
// and a length of 0 empties the table.
void MyMesh::removeNeighbor(const uint8_t* pubkey, int key_len) {
  if (key_len < 0) return;
  if (key_len > PUB_KEY_SIZE) key_len = PUB_KEY_SIZE;
  for (int i = 0; i < MAX_NEIGHBOURS; i++) {
    if (memcmp(neighbours[i].id.pub_key, pubkey, key_len) == 0) neighbours[i] = NeighbourInfo();
  }
}
