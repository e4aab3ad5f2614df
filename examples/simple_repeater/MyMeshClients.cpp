// Logins, the access list and client requests.
#include "MyMesh.h"

int MyMesh::searchPeersByHash(const uint8_t* hash) {
  (void)hash;
  return 0;
}

void MyMesh::getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) {
  (void)dest_secret;
  (void)peer_idx;
}

void MyMesh::onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret,
                            uint8_t* data, size_t len) {
  (void)packet; (void)type; (void)sender_idx; (void)secret; (void)data; (void)len;
}

bool MyMesh::onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                            uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
  (void)packet; (void)sender_idx; (void)secret; (void)path; (void)path_len; (void)extra_type; (void)extra;
  (void)extra_len;
  return false;
}

void MyMesh::onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender,
                            uint8_t* data, size_t len) {
  (void)packet; (void)secret; (void)sender; (void)data; (void)len;
}

uint8_t MyMesh::handleLoginReq(const mesh::Identity& sender, const uint8_t* secret, uint32_t sender_timestamp,
                               const uint8_t* data, bool is_flood) {
  (void)sender; (void)secret; (void)sender_timestamp; (void)data; (void)is_flood;
  return 0;
}

uint8_t MyMesh::handleAnonRegionsReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender; (void)sender_timestamp; (void)data;
  return 0;
}

uint8_t MyMesh::handleAnonOwnerReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender; (void)sender_timestamp; (void)data;
  return 0;
}

uint8_t MyMesh::handleAnonClockReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data) {
  (void)sender; (void)sender_timestamp; (void)data;
  return 0;
}

int MyMesh::handleRequest(ClientInfo* sender, uint32_t sender_timestamp, uint8_t* payload, size_t payload_len) {
  (void)sender; (void)sender_timestamp; (void)payload; (void)payload_len;
  return 0;
}
