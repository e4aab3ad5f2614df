/*
 * Declares the Mesh class, which sits between the Dispatcher and an application subclass. Received
 * packets arrive through onRecvPacket and are sorted into the private handlers, which call the
 * protected hooks with decoded data. In the other direction, application code calls a create
 * method and hands the result to a send method. As they stand, the hooks know no peers or channels
 * and refuse all forwarding, so a subclass has to override them to make a working node.
 */
#pragma once
// The routing layer: decides for every received packet whether it is for
// this node (decode and hand to a callback), must be relayed (flood: append
// own hash; direct: remove own hash) or dropped, and builds and sends
// packets. Application policy comes in through the virtual operations.
#include <cstddef>
#include <cstdint>

#include "CoreServices.h"
#include "Dispatcher.h"
#include "Identity.h"
#include "Packet.h"
#include "Tessra.h"

namespace mesh {

// The one-byte hash only narrows the search, as different channels may share it; the secret
// decides whether a message belongs to the channel.
struct GroupChannel {
  uint8_t hash[1];
  uint8_t secret[32];
};

class Mesh : public Dispatcher {
public:
  Mesh(Radio& radio, MillisecondClock& ms, RNG& rng, RTCClock& rtc, PacketManager& mgr, MeshTables& tables);

  void begin() { Dispatcher::begin(); }
  void loop() { Dispatcher::loop(); }

  MeshTables* getTables() const { return _tables; }
  RNG* getRNG() const { return _rng; }
  RTCClock* getRTCClock() const { return _rtc; }

  // Builders: a packet with route type 0 and the payload filled in, or null
  // when the pool is empty or the content is too long.
  Packet* createAdvert(const LocalIdentity& id, const uint8_t* app_data = nullptr, size_t app_data_len = 0);
  // Accepts request, response and text types with at most 167 bytes of data; other types give
  // null.
  Packet* createDatagram(uint8_t type, const Identity& dest, const uint8_t* secret, const uint8_t* data,
                         size_t data_len);
  Packet* createAnonDatagram(uint8_t type, const LocalIdentity& sender, const Identity& dest,
                             const uint8_t* secret, const uint8_t* data, size_t data_len);
  Packet* createGroupDatagram(uint8_t type, const GroupChannel& channel, const uint8_t* data, size_t data_len);
  // Only the first byte of dest_hash is read. path_len is the encoded length byte, and an invalid
  // one gives null.
  Packet* createPathReturn(const uint8_t* dest_hash, const uint8_t* secret, const uint8_t* path, uint8_t path_len,
                           uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  Packet* createPathReturn(const Identity& dest, const uint8_t* secret, const uint8_t* path, uint8_t path_len,
                           uint8_t extra_type, const uint8_t* extra, size_t extra_len);
  // Sends the code in little-endian order, as the receive side reads it back.
  Packet* createAck(uint32_t ack_crc);
  Packet* createAck(const uint8_t* ack, uint8_t len);
  // remaining shares a byte with the inner type and must fit in four bits.
  Packet* createMultiAck(const uint8_t* ack, uint8_t len, uint8_t remaining);
  Packet* createRawData(const uint8_t* data, size_t len);
  // Route hashes are added by sendDirect.
  Packet* createTrace(uint32_t tag, uint32_t auth_code, uint8_t flags);
  Packet* createControlData(const uint8_t* data, size_t len);

  // Senders: each takes the packet over (queues or releases it) and records
  // it as seen so copies relayed back are recognised.
  void sendFlood(Packet* packet, uint32_t delay_millis, uint8_t path_hash_size);
  void sendFlood(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis, uint8_t path_hash_size);
  // For a trace, path holds route hashes and path_len is their size in bytes; for other types it
  // is the encoded path length byte.
  void sendDirect(Packet* packet, const uint8_t* path, uint8_t path_len, uint32_t delay_millis);
  void sendZeroHop(Packet* packet, uint32_t delay_millis);
  void sendZeroHop(Packet* packet, const uint16_t* transport_codes, uint32_t delay_millis);

  // The identity whose hash is compared and appended. Changing it while packets are under way
  // means that paths naming the old hash no longer match this node.
  LocalIdentity self_id;

protected:
  // A drop does not imply that the packet was ignored: it is also returned once a packet has been
  // consumed or replaced by queued copies.
  DispatcherAction onRecvPacket(Packet* pkt) override;
  uint32_t getCADFailRetryDelay() const override;

  // Asked for non-direct packets before they are checked or marked as seen; returning true
  // discards the packet without calling another hook.
  virtual bool filterRecvFloodPacket(Packet* packet) { (void)packet; return false; }
  // Governs flood, direct and trace relaying alike. It can run before the seen check, so it may be
  // asked about the same packet again and should not count calls as relayed packets.
  virtual bool allowPacketForward(const Packet* packet) { (void)packet; return false; }
  virtual uint32_t getRetransmitDelay(const Packet* packet);
  virtual uint32_t getDirectRetransmitDelay(const Packet* packet) { (void)packet; return 0; }
  virtual uint8_t getExtraAckTransmitCount() const { return 0; }
  // Returns how many peers match the one-byte hash. Indices from 0 to that number less one are
  // then passed to getPeerSharedSecret and the peer hooks, so they must keep their meaning until
  // the handler is done.
  virtual int searchPeersByHash(const uint8_t* hash) { (void)hash; return 0; }
  // Must write all 32 bytes, as the buffer is not initialised beforehand.
  virtual void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) { (void)dest_secret; (void)peer_idx; }
  // data and secret point into buffers on the handler's stack; copy whatever is needed after the
  // call.
  virtual void onPeerDataRecv(Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret, uint8_t* data,
                              size_t len) {
    (void)packet; (void)type; (void)sender_idx; (void)secret; (void)data; (void)len;
  }
  // Called when the trace has passed every listed hop. path_len is the size of path_hashes in
  // bytes, while the number of SNR bytes is packet->path_len.
  virtual void onTraceRecv(Packet* packet, uint32_t tag, uint32_t auth_code, uint8_t flags,
                           const uint8_t* path_snrs, const uint8_t* path_hashes, uint8_t path_len) {
    (void)packet; (void)tag; (void)auth_code; (void)flags; (void)path_snrs; (void)path_hashes; (void)path_len;
  }
  // Return true to have a path return sent to the peer, which happens only if this packet came by
  // flood.
  virtual bool onPeerPathRecv(Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path,
                              uint8_t path_len, uint8_t extra_type, uint8_t* extra, uint8_t extra_len) {
    (void)packet; (void)sender_idx; (void)secret; (void)path; (void)path_len; (void)extra_type; (void)extra;
    (void)extra_len;
    return false;
  }
  // Runs only after the signature has verified, and not for this node's own adverts. The timestamp
  // is passed on unchecked against earlier ones.
  virtual void onAdvertRecv(Packet* packet, const Identity& id, uint32_t timestamp, const uint8_t* app_data,
                            size_t app_data_len) {
    (void)packet; (void)id; (void)timestamp; (void)app_data; (void)app_data_len;
  }
  virtual void onAnonDataRecv(Packet* packet, const uint8_t* secret, const Identity& sender, uint8_t* data,
                              size_t len) {
    (void)packet; (void)secret; (void)sender; (void)data; (void)len;
  }
  virtual void onPathRecv(Packet* packet, Identity& sender, uint8_t* path, uint8_t path_len, uint8_t extra_type,
                          uint8_t* extra, uint8_t extra_len) {
    (void)packet; (void)sender; (void)path; (void)path_len; (void)extra_type; (void)extra; (void)extra_len;
  }
  // Receives only direct packets with an empty path whose first payload byte has its high bit set.
  virtual void onControlDataRecv(Packet* packet) { (void)packet; }
  virtual void onRawDataRecv(Packet* packet) { (void)packet; }
  // Write at most max_matches entries and return how many were filled; each is tried in turn until
  // one decrypts.
  virtual int searchChannelsByHash(const uint8_t* hash, GroupChannel channels[], int max_matches) {
    (void)hash; (void)channels; (void)max_matches;
    return 0;
  }
  virtual void onGroupDataRecv(Packet* packet, uint8_t type, const GroupChannel& channel, uint8_t* data,
                               size_t len) {
    (void)packet; (void)type; (void)channel; (void)data; (void)len;
  }
  // Direct acks are reported before the seen check, so the same code can arrive repeatedly and
  // handling must tolerate that. Marking the packet as not to be retransmitted stops its relay.
  virtual void onAckRecv(Packet* packet, uint32_t ack_crc) { (void)packet; (void)ack_crc; }

  // The flood relay decision: append own hash and resend, or drop.
  DispatcherAction routeRecvPacket(Packet* packet);
  void removeSelfFromPath(Packet* pkt);
  void routeDirectRecvAcks(Packet* packet, uint32_t delay_millis);
  DispatcherAction forwardMultipartDirect(Packet* pkt);

  // Borrowed pointers, set once in the constructor and not freed here.
  RTCClock* _rtc;
  RNG* _rng;
  MeshTables* _tables;

private:
  // A packet of the given type whose payload is the bytes as given.
  Packet* createPlain(uint8_t type, const uint8_t* data, size_t len);
  // Common body of both sendFlood forms; null transport codes mean an unscoped flood.
  void sendFloodAs(Packet* packet, uint8_t route, const uint16_t* transport_codes, uint32_t delay_millis,
                   uint8_t path_hash_size);
  void sendZeroHopAs(Packet* packet, uint8_t route, const uint16_t* transport_codes, uint32_t delay_millis);
  DispatcherAction onDirectTrace(Packet* pkt);
  DispatcherAction onDirectWithPath(Packet* pkt);
  DispatcherAction onPeerDatagram(Packet* pkt);
  DispatcherAction onAdvert(Packet* pkt);
  DispatcherAction onGroupDatagram(Packet* pkt);
  DispatcherAction onAnonDatagram(Packet* pkt);
  DispatcherAction onMultipart(Packet* pkt);
  bool isSelfHash(const uint8_t* hash, uint8_t len) const;
};

} // namespace mesh
