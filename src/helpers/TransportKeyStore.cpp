/*
 * Derives region keys from names and computes the code a key gives a packet. The store's two
 * arrays run in parallel, valid below num_cache, and getAutoKeyFor hashes only when the id is not
 * found there.
 */
#include "TransportKeyStore.h"

#include <Packet.h>
#include <Utils.h>
#include <string.h>

uint16_t TransportKey::calcTransportCode(const mesh::Packet* packet) const {
  uint8_t type = packet->getPayloadType();
  // Caps the length so the HMAC cannot read past the payload array.
  size_t len = packet->payload_len <= sizeof(packet->payload) ? packet->payload_len : sizeof(packet->payload);
  uint8_t mac[2];
  mesh::Utils::hmacSha256(mac, sizeof(mac), key, sizeof(key), &type, 1, packet->payload, (int)len);
  // Low byte first: MAC bytes 0x34, 0x12 give 0x1234.
  uint16_t code = (uint16_t)(mac[0] | (mac[1] << 8));
  // 0x0000 and 0xFFFF are reserved on air
  if (code == 0x0000) code = 0x0001;
  else if (code == 0xFFFF) code = 0xFFFE;
  return code;
}

bool TransportKey::isNull() const {
  for (size_t i = 0; i < sizeof(key); i++) {
    if (key[i]) return false;
  }
  return true;
}

void TransportKeyStore::getAutoKeyFor(uint16_t id, const char* name, TransportKey& dest) {
  for (int i = 0; i < num_cache; i++) {
    // The id alone decides a hit and name is not compared, so an id must keep standing for the
    // same name.
    if (cache_ids[i] == id) {
      dest = cache_keys[i];
      return;
    }
  }
  mesh::Utils::sha256(dest.key, sizeof(dest.key), (const uint8_t*)name, (int)strlen(name));
  // If the cache is full the key is not kept and the next call hashes again; dest is filled either
  // way.
  putCache(id, dest);
}

int TransportKeyStore::loadKeysFor(uint16_t id, TransportKey* keys, int max_num) {
  int n = 0;
  for (int i = 0; i < num_cache && n < max_num; i++) {
    // One id may hold several entries, so the scan goes on after a hit.
    if (cache_ids[i] == id) keys[n++] = cache_keys[i];
  }
  return n;
}

void TransportKeyStore::putCache(uint16_t id, const TransportKey& key) {
  if (num_cache >= MAX_CACHED) return;
  cache_ids[num_cache] = id;
  cache_keys[num_cache] = key;
  num_cache++;
}
