/*
 * Keeps clients in a fixed array whose first num_clients slots are in use, and stores them as
 * 136-byte records. putClient finds, adds or recycles a slot, and applyPermissions uses it to
 * grant a role, or closes the gap after a removal. Returned pointers refer to slots, so a later
 * removal, eviction or load can put another client behind them.
 */
#include "ClientACL.h"

#include <ByteOrder.h>
#include <string.h>

#include "AtomicFile.h"
#include "portduino/PortduinoMeshFS.h"

const char* const ClientACL::FILE_NAME = "/s_contacts";

ClientACL::ClientACL() : _fs(nullptr), num_clients(0) { memset((void*)clients, 0, sizeof(clients)); }

ClientInfo* ClientACL::getClient(const uint8_t* pubkey, int key_len) {
  if (key_len < 0 || key_len > PUB_KEY_SIZE) return nullptr;
  for (int i = 0; i < num_clients; i++) {
    if (memcmp(clients[i].id.pub_key, pubkey, key_len) == 0) return &clients[i];
  }
  return nullptr;
}

ClientInfo* ClientACL::putClient(const mesh::Identity& id, uint8_t init_perms) {
  ClientInfo* oldest = nullptr;
  for (int i = 0; i < num_clients; i++) {
    ClientInfo& c = clients[i];
    // A known client comes back unchanged; init_perms applies only to a new entry.
    if (c.id.matches(id)) return &c;
    if (!c.isAdmin() && (!oldest || c.last_activity < oldest->last_activity)) oldest = &c;
  }
  ClientInfo* c;
  if (num_clients < MAX_CLIENTS) c = &clients[num_clients++];
  else c = oldest ? oldest : &clients[MAX_CLIENTS - 1];
  // A recycled slot still holds the evicted client's secret, path and timestamps, so it is cleared
  // before the new identity goes in.
  memset((void*)c, 0, sizeof(*c));
  c->permissions = init_perms;
  c->id = id;
  c->out_path_len = 0xFF;
  return c;
}

bool ClientACL::applyPermissions(const mesh::LocalIdentity& self_id, const uint8_t* pubkey, int key_len,
                                 uint8_t perms) {
  if ((perms & PERM_ACL_ROLE_MASK) != 0) {
    if (key_len < PUB_KEY_SIZE) return false;
    ClientInfo* c = putClient(mesh::Identity(pubkey), 0);
    c->permissions = perms;
    self_id.calcSharedSecret(c->shared_secret, pubkey);
    return true;
  }
  ClientInfo* c = getClient(pubkey, key_len);
  if (!c) return false;
  int i = (int)(c - clients);
  for (; i + 1 < num_clients; i++) clients[i] = clients[i + 1];
  num_clients--;
  return true;
}

void ClientACL::load(PortduinoMeshFS* fs, const mesh::LocalIdentity& self_id) {
  _fs = fs;
  num_clients = 0;
  if (!fs || !fs->exists(FILE_NAME)) return;
  File f = fs->open(FILE_NAME, "r");
  if (!f) return;
  for (;;) {
    ClientInfo c;
    memset((void*)&c, 0, sizeof(c));
    uint8_t pub[PUB_KEY_SIZE];
    uint8_t reserved[2];
    uint8_t sync[4];
    // The fields must be read in the order save lays them out: key at 0, permissions at 32, sync
    // at 33, reserved at 37, path length at 39, path at 40, secret at 104. A short read drops the
    // incomplete record and ends the list.
    if (f.read(pub, sizeof(pub)) != sizeof(pub) || f.read(&c.permissions, 1) != 1 ||
        f.read(sync, sizeof(sync)) != sizeof(sync) || f.read(reserved, sizeof(reserved)) != sizeof(reserved) ||
        f.read(&c.out_path_len, 1) != 1 || f.read(c.out_path, sizeof(c.out_path)) != sizeof(c.out_path) ||
        f.read(c.shared_secret, sizeof(c.shared_secret)) != sizeof(c.shared_secret)) {
      break;
    }
    if (num_clients >= MAX_CLIENTS) break;
    c.id = mesh::Identity(pub);
    c.extra.room.sync_since = mesh::readLE32(sync);
    // a stored secret is never trusted
    self_id.calcSharedSecret(c.shared_secret, pub);
    // last_activity isn't on file and restarts at 0, so among clients idle since loading putClient
    // evicts the first non-admin.
    clients[num_clients++] = c;
  }
  f.close();
}

void ClientACL::save(PortduinoMeshFS* fs, bool (*filter)(ClientInfo*)) {
  _fs = fs;
  if (!fs) return;
  AtomicFile af(*fs, FILE_NAME);
  if (!af.open()) return;
  uint8_t rec[RECORD_SIZE];
  for (int i = 0; i < num_clients; i++) {
    ClientInfo& c = clients[i];
    if (c.permissions == 0 || (filter && !filter(&c))) continue;
    // Clearing for each client keeps the reserved bytes 37 and 38 at zero.
    memset(rec, 0, sizeof(rec));
    memcpy(rec, c.id.pub_key, PUB_KEY_SIZE);
    rec[32] = c.permissions;
    mesh::writeLE32(rec + 33, c.extra.room.sync_since);
    rec[39] = c.out_path_len;
    memcpy(rec + 40, c.out_path, sizeof(c.out_path));
    memcpy(rec + 104, c.shared_secret, sizeof(c.shared_secret));
    if (af.write(rec, sizeof(rec)) != sizeof(rec)) return; // the previous list stays on file
  }
  af.commit();
}
