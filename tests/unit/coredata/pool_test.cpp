/*
 * Tests the fixed packet pool and the timed queues behind sending and receiving. Packets circulate
 * as pointers: allocNew takes one from the free list, queueing parks it with a due time, and the
 * matching get call hands it back once it is due. Among due entries the lowest priority number
 * wins and then the order of queueing, while due times are compared so that they survive the wrap
 * of the 32-bit clock.
 */
#include <gtest/gtest.h>

#include <set>

#include <helpers/StaticPoolPacketManager.h>

using mesh::Packet;

TEST(PacketPool, HandsOutEveryPacketOnceThenNull) {
  StaticPoolPacketManager pool(32);
  std::set<Packet*> seen;
  for (int i = 0; i < 32; i++) {
    Packet* p = pool.allocNew();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(seen.insert(p).second) << "packet handed out twice";
  }
  EXPECT_EQ(pool.allocNew(), nullptr);
  EXPECT_EQ(pool.getFreeCount(), 0);
  Packet* back = *seen.begin();
  pool.free(back);
  EXPECT_EQ(pool.getFreeCount(), 1);
  // Just one packet is free at this point, so the pool has to return that very one.
  EXPECT_EQ(pool.allocNew(), back);

  // Passing on a failed allocation changes nothing.
  pool.free(nullptr);
  pool.queueOutbound(nullptr, 0, 0);
  pool.queueInbound(nullptr, 0);
  EXPECT_EQ(pool.getFreeCount(), 0);
  EXPECT_EQ(pool.getOutboundTotal(), 0);
  uint32_t at;
  EXPECT_FALSE(pool.getNextInboundAt(at));
}

TEST(PacketPool, AllocTakesTheLongestFree) {
  StaticPoolPacketManager pool(4);
  Packet* a = pool.allocNew();
  Packet* b = pool.allocNew();
  // Two packets are still free, so b and then a line up behind them. The next two allocations use
  // those up, and b comes out before a.
  pool.free(b);
  pool.free(a);
  pool.allocNew();
  pool.allocNew();
  EXPECT_EQ(pool.allocNew(), b);
  EXPECT_EQ(pool.allocNew(), a);
}

TEST(SendQueue, PriorityThenQueueOrderAmongDue) {
  StaticPoolPacketManager pool(8);
  Packet* a = pool.allocNew();
  Packet* b = pool.allocNew();
  Packet* c = pool.allocNew();
  pool.queueOutbound(a, 2, 100);
  pool.queueOutbound(b, 1, 200);
  pool.queueOutbound(c, 2, 50);
  // At 150 only a and c are due. b has the better priority but has to wait for 200, and a precedes
  // c because it was queued first, although c was due earlier.
  EXPECT_EQ(pool.getOutboundCount(150), 2);
  // 0xFFFFFFFF means no time limit here. Taken as a clock value it would lie just before these due
  // times once the wrap is counted, and none would be due.
  EXPECT_EQ(pool.getOutboundCount(0xFFFFFFFF), 3);
  EXPECT_EQ(pool.getOutboundTotal(), 3);
  EXPECT_EQ(pool.getNextOutbound(150), a);
  EXPECT_EQ(pool.getNextOutbound(150), c);
  EXPECT_EQ(pool.getNextOutbound(150), nullptr);
  EXPECT_EQ(pool.getNextOutbound(200), b);
  EXPECT_EQ(pool.getOutboundTotal(), 0);
}

TEST(SendQueue, DueTimesAcrossTheClockWrap) {
  StaticPoolPacketManager pool(8);
  Packet* late = pool.allocNew();
  Packet* early = pool.allocNew();
  // At 0xFFFFFFF8 this entry is 8 ticks overdue, while 0x00000010 is still 24 ticks ahead. A plain
  // unsigned comparison would put them the other way round.
  pool.queueOutbound(late, 1, 0x00000010);
  pool.queueOutbound(early, 1, 0xFFFFFFF0);
  EXPECT_EQ(pool.getOutboundCount(0xFFFFFFF8), 1);
  uint32_t at = 0;
  ASSERT_TRUE(pool.getNextOutboundAfter(0xFFFFFFE0, at));
  EXPECT_EQ(at, 0xFFFFFFF0u);
  ASSERT_TRUE(pool.getNextOutboundAfter(0xFFFFFFF8, at));
  EXPECT_EQ(at, 0x00000010u);
  EXPECT_EQ(pool.getNextOutbound(0xFFFFFFF8), early);
  EXPECT_EQ(pool.getNextOutbound(0xFFFFFFF8), nullptr);
  EXPECT_EQ(pool.getNextOutbound(0x00000010), late);
}

TEST(SendQueue, EarliestAfterSkipsDueEntriesUnlessAny) {
  PacketQueue q(4);
  Packet p1, p2, p3;
  uint32_t at = 1234;
  EXPECT_FALSE(q.earliestAfter(0, true, at));
  q.add(&p1, 0, 300);
  q.add(&p2, 0, 100);
  q.add(&p3, 0, 200);
  EXPECT_TRUE(q.earliestAfter(150, false, at));
  EXPECT_EQ(at, 200u);
  EXPECT_TRUE(q.earliestAfter(150, true, at));
  EXPECT_EQ(at, 100u);
  // The marker value shows that a failed search leaves the output alone. An entry due at exactly
  // 300 does not count as after 300.
  at = 1234;
  EXPECT_FALSE(q.earliestAfter(300, false, at));
  EXPECT_EQ(at, 1234u);
}

TEST(SendQueue, BoundedAddAndIndexedAccess) {
  PacketQueue q(2);
  Packet p1, p2, p3;
  EXPECT_TRUE(q.add(&p1, 5, 0));
  EXPECT_TRUE(q.add(&p2, 5, 0));
  EXPECT_FALSE(q.add(&p3, 5, 0));
  EXPECT_EQ(q.count(), 2);
  EXPECT_EQ(q.itemAt(1), &p2);
  EXPECT_EQ(q.itemAt(2), nullptr);
  EXPECT_EQ(q.itemAt(-1), nullptr);
  EXPECT_EQ(q.removeByIdx(2), nullptr);
  // Removal closes the gap, so p2 moves from index 1 to index 0.
  EXPECT_EQ(q.removeByIdx(0), &p1);
  EXPECT_EQ(q.itemAt(0), &p2);
  // Priority 255 is never picked.
  PacketQueue r(1);
  r.add(&p3, 255, 0);
  EXPECT_EQ(r.get(10), nullptr);
}

TEST(ReceiveHold, HeldUntilDueAndEarliestReported) {
  StaticPoolPacketManager pool(4);
  Packet* a = pool.allocNew();
  Packet* b = pool.allocNew();
  pool.queueInbound(a, 500);
  pool.queueInbound(b, 300);
  uint32_t at = 0;
  ASSERT_TRUE(pool.getNextInboundAt(at));
  // The earliest due time is reported even though that packet was queued second.
  EXPECT_EQ(at, 300u);
  EXPECT_EQ(pool.getNextInbound(299), nullptr);
  EXPECT_EQ(pool.getNextInbound(1000), a) << "equal priorities leave in arrival order";
  EXPECT_EQ(pool.getNextInbound(1000), b);
  EXPECT_FALSE(pool.getNextInboundAt(at));
  EXPECT_EQ(pool.getOutboundByIdx(0), nullptr);
}
