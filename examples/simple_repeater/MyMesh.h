#pragma once
// The repeater: the protocol core's policy answers (what to relay, when,
// within which region), its timers (adverts, temporary radio settings,
// deferred access-list saves), neighbours and discovery, the packet log and
// statistics, and the node side of the command interpreter.
#include <Mesh.h>
#include <PortduinoMeshFS.h>
#include <RadioLibWrappers.h>
#include <helpers/CayenneLPP.h>
#include <helpers/AdvertDataHelpers.h>
#include <helpers/ClientACL.h>
#include <helpers/CommonCLI.h>
#include <helpers/NodePrefs.h>
#include <helpers/RegionMap.h>
#include <helpers/SimpleMeshTables.h>
#include <helpers/TransportKeyStore.h>

#include "RateLimiter.h"

// Discovery control messages; the low nibble of byte 0 carries flags or the node type.
#define DISCOVERY_REQUEST 0x80
#define DISCOVERY_RESPONSE 0x90
#define DISCOVER_PREFIX_ONLY 0x01 // request flag: answer with an 8-byte key prefix

constexpr int MAX_NEIGHBOURS = 50;

struct NeighbourInfo {
  mesh::Identity id;
  uint32_t advert_timestamp;
  uint32_t heard_timestamp; // node clock; 0 = empty entry
  int8_t snr;               // quarter dB
};

class MyMesh : public mesh::Mesh, public CommonCLICallbacks {
public:
  static constexpr int POOL_SIZE = 32;
  static constexpr const char* PACKET_LOG_FILE = "/packet_log";

  // Only wires objects: runs during static initialisation, before the file
  // system or the radio exist. `radio` is also the driver the node tunes;
  // `tables` also keeps the duplicate counts of the statistics.
  MyMesh(mesh::MainBoard& board, RadioLibWrapper& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
         mesh::RTCClock& rtc, SimpleMeshTables& tables);
  // The node itself lives until exit; tests make and drop many.
  ~MyMesh();
  MyMesh(const MyMesh&) = delete;
  MyMesh& operator=(const MyMesh&) = delete;

  // Once, after the file system is mounted and self_id is loaded.
  void begin(PortduinoMeshFS* fs);
  void loop();
  // Outbound packets waiting; inbound ones held for a receive delay do not count.
  bool hasPendingWork() const;

  // The text-command entry point: console lines (sender_timestamp 0) and
  // remote administrators' commands. `reply` holds CommonCLI::REPLY_SIZE bytes.
  void handleCommand(uint32_t sender_timestamp, char* command, char* reply);

  mesh::Packet* createSelfAdvert();
  void sendFloodScoped(const TransportKey& scope, mesh::Packet* pkt, uint32_t delay_millis, uint8_t path_hash_size);
  void sendNodeDiscoverReq();
  NodePrefs* getNodePrefs() { return &_prefs; }

  // CommonCLICallbacks
  void savePrefs() override;
  const char* getFirmwareVer() override;
  const char* getBuildDate() override;
  const char* getRole() override { return "repeater"; }
  bool formatFileSystem() override;
  void sendSelfAdvertisement(int delay_millis, bool flood) override;
  void updateAdvertTimer() override;
  void updateFloodAdvertTimer() override;
  void setLoggingOn(bool enable) override { _logging = enable; }
  void eraseLogFile() override;
  void dumpLogFile() override;
  void setTxPower(int8_t power_dbm) override;
  void formatNeighborsReply(char* reply) override;
  void removeNeighbor(const uint8_t* pubkey, int key_len) override;
  void formatStatsReply(char* reply) override;
  void formatRadioStatsReply(char* reply) override;
  void formatPacketStatsReply(char* reply) override;
  mesh::LocalIdentity& getSelfId() override { return self_id; }
  void saveIdentity(const mesh::LocalIdentity& new_id) override;
  void clearStats() override;
  void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) override;
  void startRegionsLoad() override;
  bool saveRegions() override;
  void onDefaultRegionChanged(const RegionEntry* region) override;
  bool setRxBoostedGain(bool enable) override;

protected:
  // Protocol core slots, in slot order.
  mesh::DispatcherAction onRecvPacket(mesh::Packet* pkt) override;
  void logRxRaw(float snr, float rssi, const uint8_t raw[], int len) override;
  void logRx(mesh::Packet* pkt, int len, float score) override;
  void logTx(mesh::Packet* pkt, int len) override;
  void logTxFail(mesh::Packet* pkt, int len) override;
  const char* getLogDateTime() override;
  float getAirtimeBudgetFactor() const override;
  int calcRxDelay(float score, uint32_t air_time) const override;
  int getInterferenceThreshold() const override;
  bool getCADEnabled() const override;
  int getAGCResetInterval() const override;
  bool allowPacketForward(const mesh::Packet* packet) override;
  uint32_t getRetransmitDelay(const mesh::Packet* packet) override;
  uint32_t getDirectRetransmitDelay(const mesh::Packet* packet) override;
  uint8_t getExtraAckTransmitCount() const override;
  int searchPeersByHash(const uint8_t* hash) override;
  void getPeerSharedSecret(uint8_t* dest_secret, int peer_idx) override;
  void onPeerDataRecv(mesh::Packet* packet, uint8_t type, int sender_idx, const uint8_t* secret, uint8_t* data,
                      size_t len) override;
  bool onPeerPathRecv(mesh::Packet* packet, int sender_idx, const uint8_t* secret, uint8_t* path, uint8_t path_len,
                      uint8_t extra_type, uint8_t* extra, uint8_t extra_len) override;
  void onAdvertRecv(mesh::Packet* packet, const mesh::Identity& id, uint32_t timestamp, const uint8_t* app_data,
                    size_t app_data_len) override;
  void onAnonDataRecv(mesh::Packet* packet, const uint8_t* secret, const mesh::Identity& sender, uint8_t* data,
                      size_t len) override;
  void onControlDataRecv(mesh::Packet* packet) override;

  // Forwarding and reply scope.
  bool isLooped(const mesh::Packet* packet, const uint8_t* max_counters);
  // Floods a reply within the scope of the packet being handled, else the
  // default region's, else plainly.
  void sendFloodReply(mesh::Packet* packet, unsigned long delay_millis, uint8_t path_hash_size);

  // Neighbours.
  void putNeighbour(const mesh::Identity& id, uint32_t timestamp, float snr);

  // Packet log.
  fs::File openAppend(const char* fname);
  // Date-time text, then `text`; the file is opened and closed for each line.
  void appendLogLine(const char* text);

  // Logins and requests
  uint8_t handleLoginReq(const mesh::Identity& sender, const uint8_t* secret, uint32_t sender_timestamp,
                         const uint8_t* data, bool is_flood);
  uint8_t handleAnonRegionsReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data);
  uint8_t handleAnonOwnerReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data);
  uint8_t handleAnonClockReq(const mesh::Identity& sender, uint32_t sender_timestamp, const uint8_t* data);
  int handleRequest(ClientInfo* sender, uint32_t sender_timestamp, uint8_t* payload, size_t payload_len);
  bool startAnonReply(uint32_t sender_timestamp, const uint8_t* data);
  // The access-list entry behind a peer index of the last searchPeersByHash, or null.
  ClientInfo* matchedClient(int sender_idx);
  void onClientRequest(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data, size_t len);
  void onClientText(mesh::Packet* packet, ClientInfo* client, const uint8_t* secret, uint8_t* data, size_t len);
  // Direct along a known path, else flooded in the scope of the request.
  void sendToClient(mesh::Packet* pkt, const uint8_t* out_path, uint8_t out_path_len, uint32_t delay_millis,
                    const mesh::Packet* request);
  // The 56-byte status record.
  void writeStats(uint8_t* dest);
  int fillNeighboursReply(uint8_t count, uint16_t offset, uint8_t order_by, uint8_t prefix_len);
  // End of logins and requests

  // The constructor's types: the radio is the driver, the tables are simple ones.
  RadioLibWrapper& driver() const { return *static_cast<RadioLibWrapper*>(_radio); }
  SimpleMeshTables& seenTable() const { return *static_cast<SimpleMeshTables*>(_tables); }
  // True when the line was taken by an active region load.
  bool handleRegionLoadLine(const char* command, char* reply);
  // The front end's own commands, else the interpreter's; no tag handling.
  void runCommand(uint32_t sender_timestamp, char* command, char* reply);
  void handleSetPerm(char* args, char* reply);
  void printAcl();

  PortduinoMeshFS* _fs;
  uint32_t last_millis;
  uint64_t uptime_millis;
  unsigned long next_local_advert;
  unsigned long next_flood_advert;
  bool _logging;
  NodePrefs _prefs;
  ClientACL acl;
  CommonCLI _cli;
  uint8_t reply_data[MAX_PAYLOAD_BYTES];
  uint8_t reply_path[MAX_PATH_BYTES];
  uint8_t reply_path_len;
  TransportKeyStore key_store;
  RegionMap region_map;
  RegionMap temp_map;
  RegionEntry* load_stack[RegionMap::LOAD_STACK_SIZE];
  RegionEntry* recv_pkt_region;
  TransportKey default_scope;
  RateLimiter discover_limiter;
  RateLimiter anon_limiter;
  uint32_t pending_discover_tag;
  unsigned long pending_discover_until;
  bool region_load_active;
  unsigned long dirty_contacts_expiry;
  NeighbourInfo neighbours[MAX_NEIGHBOURS];
  CayenneLPP telemetry{180}; // bytes
  unsigned long set_radio_at;
  unsigned long revert_radio_at;
  float pending_freq;
  float pending_bw;
  uint8_t pending_sf;
  uint8_t pending_cr;
  int matching_peer_indexes[ClientACL::MAX_CLIENTS];
  mesh::MainBoard* _board;
};
