#pragma once
// The access list: up to 20 logged-in clients with their roles, shared
// secrets and reply paths, kept in "/s_contacts".
#include <Identity.h>
#include <stdint.h>

class PortduinoMeshFS;

#define PERM_ACL_ROLE_MASK 0x03
#define PERM_ACL_GUEST 0x00
#define PERM_ACL_ADMIN 0x03

struct ClientInfo {
  mesh::Identity id;
  uint8_t permissions; // bits 0-1: role
  uint8_t out_path_len; // 0xFF = no path known
  uint8_t out_path[64];
  uint8_t shared_secret[32];
  uint32_t last_timestamp; // replay protection
  uint32_t last_activity;  // node clock, seconds
  union {
    struct {
      uint32_t sync_since;
      uint32_t pending_ack;
      uint32_t push_post_timestamp;
      unsigned long ack_timeout;
      uint8_t push_failures;
    } room;
  } extra;

  bool isAdmin() const { return (permissions & PERM_ACL_ROLE_MASK) == PERM_ACL_ADMIN; }
};

class ClientACL {
public:
  static constexpr int MAX_CLIENTS = 20;
  static constexpr int RECORD_SIZE = 136;
  static const char* const FILE_NAME; // "/s_contacts"

  ClientACL();

  // Replaces the list with the file's records; every shared secret is derived anew.
  void load(PortduinoMeshFS* fs, const mesh::LocalIdentity& self_id);
  // Writes every non-guest entry the filter accepts (all, without one).
  void save(PortduinoMeshFS* fs, bool (*filter)(ClientInfo*) = nullptr);

  ClientInfo* getClient(const uint8_t* pubkey, int key_len);
  // The entry for `id`, added when new; a full list gives up its least
  // recently active non-admin (or its last entry when all are admins).
  ClientInfo* putClient(const mesh::Identity& id, uint8_t init_perms);
  // A role of 0 removes the first client matching the key prefix; any other
  // role needs the whole key and stores the client with those permissions.
  bool applyPermissions(const mesh::LocalIdentity& self_id, const uint8_t* pubkey, int key_len, uint8_t perms);

  int getNumClients() const { return num_clients; }
  ClientInfo* getClientByIdx(int idx) { return &clients[idx]; }

private:
  PortduinoMeshFS* _fs;
  ClientInfo clients[MAX_CLIENTS];
  int num_clients;
};
