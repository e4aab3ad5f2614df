#pragma once
// The client role over the protocol core: one repeater as its only peer,
// never relaying, collecting what it hears (answers, acknowledgements,
// returned paths, repeater adverts) in an inbox that the session reads.
#include <Mesh.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace admin {

struct Heard {
  enum Kind { RESPONSE, TEXT, ACK, PATH, ADVERT } kind;
  std::vector<uint8_t> data;  // decrypted plaintext (RESPONSE, TEXT), app data (ADVERT)
  uint32_t ack = 0;           // ACK
  mesh::Identity from;        // ADVERT: the advertised key
  uint8_t path_len = 0;       // PATH: the returned path; ADVERT: the path it came along
  uint8_t path[64] = {};
  bool flood = false;         // came by a flood route
};

class AdminMesh : public mesh::Mesh {
public:
  using Mesh::Mesh;

  // The repeater this client talks to; its shared secret is derived here.
  void setTarget(const mesh::Identity& repeater);
  bool hasTarget() const { return _has_target; }
  const mesh::Identity& target() const { return _target; }
  const uint8_t* secret() const { return _secret; }

  // Nothing waits to go on the air.
  bool sendQueueEmpty() const { return outbound == nullptr && _mgr->getOutboundTotal() == 0; }

  uint32_t airtimeFor(int len_bytes) const { return _radio->getEstAirtimeFor(len_bytes); }

  std::deque<Heard> inbox;

protected:
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret, uint8_t* data,
                      size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                      uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp, const uint8_t* app_data,
                    size_t app_data_len) override;
  void onAckRecv(mesh::Packet* packet, uint32_t ack_crc) override;

private:
  mesh::Identity _target;
  uint8_t _secret[32] = {};
  bool _has_target = false;
};

} // namespace admin
