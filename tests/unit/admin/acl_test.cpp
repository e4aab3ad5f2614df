// The access list and its file, the rate limiter, and the identity store.
#include <gtest/gtest.h>

#include <AtomicFile.h>
#include <ClientACL.h>
#include <IdentityStore.h>
#include <RateLimiter.h>

#include "AdminFixture.h"

using namespace admin_test;

namespace {

// Keys made here differ only in the first byte unless `fill` is given, so a test knows the bytes
// after it: keyOf(0xB2) begins B2 11 11. They are plain patterns for list handling, not generated
// key pairs.
mesh::Identity keyOf(uint8_t first, uint8_t fill = 0x11) {
  uint8_t pub[PUB_KEY_SIZE];
  memset(pub, fill, sizeof(pub));
  pub[0] = first;
  return mesh::Identity(pub);
}

mesh::LocalIdentity makeIdentity(uint8_t seed) {
  FixedRNG rng(seed);
  return mesh::LocalIdentity(&rng);
}

} // namespace

TEST(AdminClientACL, PutClientAppendsAndFindsByKeyPrefix) {
  ClientACL acl;
  // The pointers from putClient are kept and compared later, so appending a client must not move
  // the entries already in the list.
  ClientInfo* a = acl.putClient(keyOf(0xA1), 0);
  a->last_activity = 5;
  ClientInfo* b = acl.putClient(keyOf(0xB2), 3);
  EXPECT_EQ(acl.getNumClients(), 2);
  EXPECT_EQ(b->permissions, 3);
  EXPECT_EQ(b->out_path_len, 0xFF);
  EXPECT_TRUE(b->isAdmin());
  EXPECT_EQ(acl.putClient(keyOf(0xA1), 3), a); // existing entry returned unchanged
  EXPECT_EQ(a->permissions, 0);
  EXPECT_EQ(a->last_activity, 5u);
  const uint8_t prefix[] = {0xB2, 0x11, 0x11};
  EXPECT_EQ(acl.getClient(prefix, 3), b);
  const uint8_t other[] = {0xB2, 0x12};
  EXPECT_EQ(acl.getClient(other, 2), nullptr);
}

TEST(AdminClientACL, FullListEvictsTheLeastRecentlyActiveNonAdmin) {
  ClientACL acl;
  for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) {
    // Entries 0, 3, 6 and so on up to 18 are admins, the rest guests. Activity falls with the
    // index, from 1000 down to 981 at index 19.
    ClientInfo* c = acl.putClient(keyOf((uint8_t)i), (i % 3 == 0) ? 3 : 0);
    c->last_activity = 1000 - (uint32_t)i; // later entries are older
  }
  acl.getClientByIdx(19)->permissions = 3; // the oldest entry of all, but an admin
  acl.getClientByIdx(17)->last_activity = 10; // guest, oldest
  acl.getClientByIdx(5)->last_activity = 10;  // guest, tie: the earlier one wins
  ClientInfo* c = acl.putClient(keyOf(0xEE), 0);
  // Slots 5 and 17 both hold 10, and the lower index gives way. The newcomer takes over that slot,
  // so the count stays the same and the old activity is cleared to 0.
  EXPECT_EQ(c, acl.getClientByIdx(5));
  EXPECT_EQ(c->id.pub_key[0], 0xEE);
  EXPECT_EQ(c->last_activity, 0u);
  EXPECT_EQ(acl.getNumClients(), ClientACL::MAX_CLIENTS);

  // With only admins in the list there is no guest to evict, and the newcomer takes the last slot
  // instead of being refused.
  ClientACL admins;
  for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) admins.putClient(keyOf((uint8_t)i), 3);
  EXPECT_EQ(admins.putClient(keyOf(0xEE), 0), admins.getClientByIdx(ClientACL::MAX_CLIENTS - 1));
}

TEST(AdminClientACL, ApplyPermissionsStoresOrRemoves) {
  mesh::LocalIdentity self = makeIdentity(1);
  mesh::LocalIdentity peer = makeIdentity(100);
  ClientACL acl;
  acl.putClient(keyOf(0x01), 0);
  // a role needs the whole key
  EXPECT_FALSE(acl.applyPermissions(self, peer.pub_key, 31, 3));
  EXPECT_EQ(acl.getNumClients(), 1);
  ASSERT_TRUE(acl.applyPermissions(self, peer.pub_key, 32, 0x83));
  ClientInfo* c = acl.getClient(peer.pub_key, 32);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->permissions, 0x83);
  uint8_t expected[32];
  peer.calcSharedSecret(expected, self); // the same secret from the other end
  EXPECT_EQ(memcmp(c->shared_secret, expected, 32), 0);

  acl.putClient(keyOf(0x02), 0);
  // role 0 removes the first client matching the prefix; later entries move down
  ASSERT_TRUE(acl.applyPermissions(self, peer.pub_key, 4, 0));
  EXPECT_EQ(acl.getNumClients(), 2);
  // The list was 0x01, peer, 0x02; without the peer, 0x02 moves from index 2 to 1. Pointers and
  // indexes taken before a removal, such as `c`, may then name another client. The second call
  // finds no match and returns false.
  EXPECT_EQ(acl.getClientByIdx(1)->id.pub_key[0], 0x02);
  EXPECT_FALSE(acl.applyPermissions(self, peer.pub_key, 4, 0));
}

TEST(AdminClientACL, SaveKeepsNonGuestsAndLoadDerivesSecretsAgain) {
  TempRoot root;
  mesh::LocalIdentity self = makeIdentity(1);
  mesh::LocalIdentity admin = makeIdentity(50);
  ClientACL acl;
  ClientInfo* g = acl.putClient(keyOf(0x10), 0); // guest: never saved
  g->last_activity = 1;
  ClientInfo* a = acl.putClient(admin, 3);
  a->out_path_len = 2;
  a->out_path[0] = 0xAB;
  a->out_path[1] = 0xCD;
  a->extra.room.sync_since = 0x01020304;
  a->last_timestamp = 77;
  memset(a->shared_secret, 0x5A, 32); // stale: must be replaced on load
  // Permission 1 is neither guest nor admin: the default save keeps this entry, the isAdmin filter
  // at the end drops it.
  ClientInfo* r = acl.putClient(keyOf(0x30), 1);
  acl.save(&root.fs);

  std::string bytes = root.read("/s_contacts");
  // Two of the three clients are written, in list order. The checks below fix the record layout:
  // key at 0, permissions at 32, sync_since at 33 in little-endian order, path length at 39, path
  // from 40, shared secret from 104. A change here would make files saved earlier load wrongly.
  ASSERT_EQ(bytes.size(), 2u * ClientACL::RECORD_SIZE);
  EXPECT_EQ(bytes.substr(0, 32), std::string((const char*)admin.pub_key, 32));
  EXPECT_EQ((uint8_t)bytes[32], 3);
  EXPECT_EQ(bytes.substr(33, 6), std::string("\x04\x03\x02\x01\0\0", 6));
  EXPECT_EQ((uint8_t)bytes[39], 2);
  EXPECT_EQ((uint8_t)bytes[40], 0xAB);
  EXPECT_EQ((uint8_t)bytes[104], 0x5A);
  EXPECT_EQ((uint8_t)bytes[ClientACL::RECORD_SIZE], 0x30);

  ClientACL back;
  back.load(&root.fs, self);
  ASSERT_EQ(back.getNumClients(), 2);
  ClientInfo* b = back.getClientByIdx(0);
  EXPECT_TRUE(b->id.matches(admin));
  EXPECT_EQ(b->permissions, 3);
  EXPECT_EQ(b->out_path_len, 2);
  EXPECT_EQ(b->out_path[1], 0xCD);
  EXPECT_EQ(b->extra.room.sync_since, 0x01020304u);
  // The 77 set before saving does not come back; a loaded client starts at 0.
  EXPECT_EQ(b->last_timestamp, 0u);
  uint8_t expected[32];
  self.calcSharedSecret(expected, admin);
  EXPECT_EQ(memcmp(b->shared_secret, expected, 32), 0);
  EXPECT_EQ(back.getClientByIdx(1)->permissions, r->permissions);

  // with a filter only the accepted entries are written
  acl.save(&root.fs, [](ClientInfo* c) { return c->isAdmin(); });
  EXPECT_EQ(root.read("/s_contacts").size(), (size_t)ClientACL::RECORD_SIZE);
}

TEST(AdminClientACL, LoadStopsAtAShortRecordAndAtTwentyEntries) {
  TempRoot root;
  mesh::LocalIdentity self = makeIdentity(1);
  ClientACL acl;
  for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) acl.putClient(keyOf((uint8_t)i), 3);
  acl.save(&root.fs);
  std::string full = root.read("/s_contacts");
  std::string extra = full.substr(0, ClientACL::RECORD_SIZE);
  // A key of its own keeps the surplus record from passing as a duplicate of entry 0.
  extra[0] = (char)0x99;

  root.write("/s_contacts", full + extra);
  ClientACL back;
  back.load(&root.fs, self);
  EXPECT_EQ(back.getNumClients(), ClientACL::MAX_CLIENTS);

  // Three whole records and 100 bytes of a fourth: the partial one is dropped. `back` held a full
  // list before, so load must also replace what was there; a missing file leaves it empty.
  root.write("/s_contacts", full.substr(0, 3 * ClientACL::RECORD_SIZE + 100));
  back.load(&root.fs, self);
  EXPECT_EQ(back.getNumClients(), 3);

  std::filesystem::remove(root.host("/s_contacts"));
  back.load(&root.fs, self);
  EXPECT_EQ(back.getNumClients(), 0);
}

TEST(AdminRateLimiter, FixedWindowStartsAtTheFirstCallAfterTheLastEnds) {
  RateLimiter lim(4, 180);
  // The rows share one limiter, so their order matters. The first window covers 1000 to 1179, and
  // the refusal at 1179 does not delay the next, which opens at 1180 and covers up to 1359. Its
  // four calls are 1180, 1181, 1300 and the first at 1359.
  const struct {
    uint32_t now;
    bool allowed;
  } calls[] = {
      {1000, true}, {1001, true}, {1100, true}, {1179, true}, {1179, false}, // fifth in the window
      {1180, true},                                                         // 180 s after the first
      {1181, true}, {1300, true}, {1359, true}, {1359, false}, {1359, false},
      {2000, true}, // long after: a new window from this call
      {2179, true}, {2179, true}, {2179, true}, {2179, false},
  };
  for (auto c : calls) EXPECT_EQ(lim.allow(c.now), c.allowed) << c.now;
}

TEST(AdminIdentityStore, SaveCreatesTheDirectoryAndA96ByteFile) {
  TempRoot root;
  IdentityStore store(root.fs, "/identity");
  mesh::LocalIdentity id = makeIdentity(9);
  ASSERT_TRUE(store.save("_main", id));
  EXPECT_TRUE(std::filesystem::is_directory(root.host("/identity")));
  std::string bytes = root.read("/identity/_main.id");
  ASSERT_EQ(bytes.size(), 96u);
  EXPECT_EQ(bytes.substr(0, 32), std::string((const char*)id.pub_key, 32));
  EXPECT_EQ(bytes.substr(32), std::string((const char*)id.prv_key, 64));
  // A save goes through a .tmp file that is renamed at the end, so none may remain after success.
  EXPECT_FALSE(root.hostExists("/identity/_main.id.tmp"));

  mesh::LocalIdentity back;
  ASSERT_TRUE(store.load("_main", back));
  EXPECT_EQ(memcmp(back.pub_key, id.pub_key, 32), 0);
  EXPECT_EQ(memcmp(back.prv_key, id.prv_key, 64), 0);
}

TEST(AdminIdentityStore, MissingShortAndOverlongAreRefused) {
  TempRoot root;
  IdentityStore store(root.fs, "/identity");
  mesh::LocalIdentity id;
  EXPECT_FALSE(store.load("_main", id));
  root.write("/identity/_main.id", std::string(50, 'x'));
  EXPECT_FALSE(store.load("_main", id));
  // "/identity/" + name + ".id" must stay within 39 characters
  const std::string name26(26, 'n'), name27(27, 'n');
  // 10 + 26 + 3 = 39 characters just fit. With 27 the path has 40, and both save and load refuse
  // it rather than cut the name.
  EXPECT_TRUE(store.save(name26.c_str(), makeIdentity(3)));
  EXPECT_FALSE(store.save(name27.c_str(), makeIdentity(3)));
  EXPECT_FALSE(store.load(name27.c_str(), id));
  PortduinoMeshFS unmounted;
  IdentityStore nowhere(unmounted, "/identity");
  EXPECT_FALSE(nowhere.save("_main", makeIdentity(3)));
}

TEST(AdminIdentityStore, SaveInterruptedBeforeTheRenameKeepsTheOldIdentity) {
  TempRoot root;
  IdentityStore store(root.fs, "/identity");
  mesh::LocalIdentity first = makeIdentity(9);
  ASSERT_TRUE(store.save("_main", first));
  {
    // Plays a save that stops half way: the bytes go to the .tmp file, and the real file changes
    // only on commit. Leaving the scope without one removes the .tmp file.
    AtomicFile af(root.fs, "/identity/_main.id");
    ASSERT_TRUE(af.open());
    af.write((const uint8_t*)"partial", 7);
    af.flush();
    mesh::LocalIdentity during;
    ASSERT_TRUE(store.load("_main", during)); // still the whole old file
    EXPECT_EQ(memcmp(during.prv_key, first.prv_key, 64), 0);
  } // never committed
  EXPECT_FALSE(root.hostExists("/identity/_main.id.tmp"));
  mesh::LocalIdentity after;
  ASSERT_TRUE(store.load("_main", after));
  EXPECT_EQ(memcmp(after.pub_key, first.pub_key, 32), 0);

  mesh::LocalIdentity second = makeIdentity(40);
  ASSERT_TRUE(store.save("_main", second));
  ASSERT_TRUE(store.load("_main", after));
  EXPECT_EQ(memcmp(after.pub_key, second.pub_key, 32), 0);
}
