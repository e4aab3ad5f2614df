/*
 * Converts packets between their fields and the raw frame, and computes the hash that identifies a
 * packet. A frame is the header byte, four bytes of transport codes for routes that have them, the
 * path length byte, the path, and the payload up to the end. writeTo and readFrom must agree on
 * this order.
 */
#include "Packet.h"

#include <cstring>

#include "Utils.h"

namespace mesh {

bool Packet::isValidPathLen(uint8_t path_len) {
  return pathHashSize(path_len) <= 3 && pathByteLen(path_len) <= MAX_PATH_BYTES;
}

size_t Packet::writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  size_t n = pathByteLen(path_len);
  if (n > MAX_PATH_BYTES) return 0;
  memcpy(dest, src, n);
  return n;
}

uint8_t Packet::copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  writePath(dest, src, path_len);
  return path_len;
}

// The constant 2 covers the header and path length bytes.
int Packet::getRawLength() const {
  return 2 + getPathByteLen() + payload_len + (hasTransportCodes() ? 4 : 0);
}

// Route bits and, except for traces, the path are left out, so a packet keeps its hash while
// relays change its path.
void Packet::calculatePacketHash(uint8_t* hash) const {
  uint8_t prefix[3];
  int prefix_len = 0;
  prefix[prefix_len++] = getPayloadType();
  if (getPayloadType() == PAYLOAD_TRACE) {
    // The trace's SNR count is part of its identity: each hop is a new packet.
    prefix[prefix_len++] = (uint8_t)(path_len & 0xFF);
    prefix[prefix_len++] = (uint8_t)(path_len >> 8);
  }
  uint16_t len = payload_len <= MAX_PAYLOAD_BYTES ? payload_len : MAX_PAYLOAD_BYTES;
  Utils::sha256(hash, PACKET_HASH_BYTES, prefix, prefix_len, payload, len);
}

uint8_t Packet::writeTo(uint8_t* dest) const {
  // The range check precedes the cast, which would otherwise cut off the high byte unnoticed.
  if (path_len > 0xFF || !isValidPathLen((uint8_t)path_len) || payload_len > MAX_PAYLOAD_BYTES) return 0;
  if (getRawLength() > MAX_FRAME_BYTES) return 0;
  uint8_t i = 0;
  dest[i++] = header;
  if (hasTransportCodes()) {
    for (int c = 0; c < 2; c++) {
      dest[i++] = (uint8_t)(transport_codes[c] & 0xFF);
      dest[i++] = (uint8_t)(transport_codes[c] >> 8);
    }
  }
  dest[i++] = (uint8_t)path_len;
  i += (uint8_t)writePath(&dest[i], path, (uint8_t)path_len);
  memcpy(&dest[i], payload, payload_len);
  i += (uint8_t)payload_len;
  return i;
}

// Fields are filled in along the way, so after false the packet may be half overwritten. An empty
// payload is accepted.
bool Packet::readFrom(const uint8_t* src, uint8_t len) {
  if (len < 1) return false;
  int i = 0;
  header = src[i++];
  if (getPayloadVer() != PAYLOAD_VER_1) return false;
  if (hasTransportCodes()) {
    if (len < 5) return false;
    transport_codes[0] = (uint16_t)(src[1] | (src[2] << 8));
    transport_codes[1] = (uint16_t)(src[3] | (src[4] << 8));
    i = 5;
  } else {
    transport_codes[0] = transport_codes[1] = 0;
  }
  if (i >= len) return false;
  uint8_t pl = src[i++];
  if (!isValidPathLen(pl)) return false;
  int n = pathByteLen(pl);
  if (len - i < n) return false;
  path_len = pl;
  memcpy(path, &src[i], n);
  i += n;
  int rest = len - i;
  if (rest > MAX_PAYLOAD_BYTES) return false;
  payload_len = (uint16_t)rest;
  memcpy(payload, &src[i], rest);
  return true;
}

}  // namespace mesh
