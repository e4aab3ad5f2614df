/*
 * Reads and writes one identity as its raw public key followed by its private key, with load() and
 * save() sharing one path rule.
 */
#include "IdentityStore.h"

#include <stdio.h>

#include "AtomicFile.h"
#include "portduino/PortduinoMeshFS.h"

bool IdentityStore::makePath(char* path, size_t size, const char* name) const {
  // snprintf returns the untruncated length, so a path that is too long is refused, not cut. With
  // a 9-character directory, names of up to 26 characters fit (9 + 1 + 26 + 3 = 39).
  int n = snprintf(path, size, "%s/%s.id", _dir, name);
  return n > 0 && n <= MAX_PATH_LEN && (size_t)n < size;
}

bool IdentityStore::load(const char* name, mesh::LocalIdentity& id) {
  char path[MAX_PATH_LEN + 1];
  if (!makePath(path, sizeof(path), name)) return false;
  if (!_fs->exists(path)) return false;
  File f = _fs->open(path, "r");
  if (!f) return false;
  bool ok = f.read(id.pub_key, PUB_KEY_SIZE) == (size_t)PUB_KEY_SIZE &&
            f.read(id.prv_key, PRV_KEY_SIZE) == (size_t)PRV_KEY_SIZE;
  f.close();
  return ok;
}

bool IdentityStore::save(const char* name, const mesh::LocalIdentity& id) {
  char path[MAX_PATH_LEN + 1];
  if (!makePath(path, sizeof(path), name)) return false;
  AtomicFile af(*_fs, path);
  if (!af.open()) return false;
  // a short write keeps the previous identity on file
  if (af.write(id.pub_key, PUB_KEY_SIZE) == (size_t)PUB_KEY_SIZE &&
      af.write(id.prv_key, PRV_KEY_SIZE) == (size_t)PRV_KEY_SIZE) {
    af.commit();
  }
  return true;
}
