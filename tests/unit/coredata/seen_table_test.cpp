/*
 * Checks the table that suppresses duplicate packets. Asking about a packet and recording it are
 * separate calls, so a lookup alone leaves no trace in the table, and a hit also adds to a counter
 * chosen by the packet's route.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <helpers/SimpleMeshTables.h>

using mesh::Packet;

namespace {

// The number is the whole payload, so different n stand for different packets, while the same n
// with another route is the same message sent another way.
Packet numbered(uint32_t n, uint8_t route = mesh::ROUTE_FLOOD) {
  Packet p;
  p.header = (uint8_t)((mesh::PAYLOAD_TEXT << mesh::PH_TYPE_SHIFT) | route);
  memcpy(p.payload, &n, sizeof(n));
  p.payload_len = sizeof(n);
  return p;
}

}  // namespace

TEST(SeenTable, LooksWithoutRecordingAndCountsByRoute) {
  SimpleMeshTables t;
  Packet flood = numbered(1);
  EXPECT_FALSE(t.wasSeen(&flood));
  EXPECT_FALSE(t.wasSeen(&flood));
  t.markSeen(&flood);

  // Another copy of the same flood, relayed further, is a duplicate.
  Packet relayed = flood;
  relayed.setPathHashSizeAndCount(1, 2);
  relayed.path[0] = 0x42;
  EXPECT_TRUE(t.wasSeen(&relayed));
  EXPECT_EQ(t.getNumFloodDups(), 1u);
  EXPECT_EQ(t.getNumDirectDups(), 0u);

  Packet direct = numbered(1, mesh::ROUTE_DIRECT);
  EXPECT_TRUE(t.wasSeen(&direct));
  EXPECT_EQ(t.getNumDirectDups(), 1u);
  EXPECT_EQ(t.getNumFloodDups(), 1u);

  t.resetStats();
  EXPECT_EQ(t.getNumDirectDups(), 0u);
  EXPECT_EQ(t.getNumFloodDups(), 0u);
  EXPECT_TRUE(t.wasSeen(&flood)) << "resetting the counters forgot hashes";
}

TEST(SeenTable, RemembersTheLast160Recordings) {
  SimpleMeshTables t;
  Packet first = numbered(0);
  t.markSeen(&first);
  // Packets 0 to 159 make 160 recordings, which just fit; packet 160 below then displaces packet 0
  // and leaves packet 1.
  for (uint32_t i = 1; i < 160; i++) {
    Packet p = numbered(i);
    t.markSeen(&p);
  }
  EXPECT_TRUE(t.wasSeen(&first)) << "forgotten after 159 later recordings";
  Packet p = numbered(160);
  t.markSeen(&p);
  EXPECT_FALSE(t.wasSeen(&first));
  Packet second = numbered(1);
  EXPECT_TRUE(t.wasSeen(&second));
}

TEST(SeenTable, ClearForgetsOneCopy) {
  SimpleMeshTables t;
  Packet p = numbered(9), other = numbered(10);
  t.clear(&p);  // absent: nothing happens
  t.markSeen(&p);
  // Recording twice stores two entries, so one clear still leaves a match.
  t.markSeen(&p);
  t.markSeen(&other);
  t.clear(&p);
  EXPECT_TRUE(t.wasSeen(&p));
  t.clear(&p);
  EXPECT_FALSE(t.wasSeen(&p));
  EXPECT_TRUE(t.wasSeen(&other));
}
