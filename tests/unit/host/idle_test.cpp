#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <idle.h>

// Early returns are told from full waits by generous bounds: an early return
// is far below the limit asked for, a full wait at least reaches it.
namespace {

using Clock = std::chrono::steady_clock;

long long waitedMs(void (*wait)(uint32_t), uint32_t max_ms) {
  auto t0 = Clock::now();
  wait(max_ms);
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

const uint32_t LONG_MS = 20000; // "at once" means well below this
const uint32_t SHORT_MS = 150;  // a full wait of this length proves no wake was pending

} // namespace

class IdleTest : public testing::Test {
protected:
  void SetUp() override {
    tvask_wake();
    tvask_idle_radio(1); // start without a pending wake
    tvask_idle_fd_ready();
  }
  void TearDown() override {
    for (int fd : fds) {
      tvask_unwatch_fd(fd);
      close(fd);
    }
  }
  std::pair<int, int> socketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    return {sv[0], sv[1]};
  }
  std::vector<int> fds;
};

TEST_F(IdleTest, WakeBeforeWaitReturnsAtOnceAndIsConsumed) {
  tvask_wake();
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  EXPECT_GE(waitedMs(tvask_idle, SHORT_MS), SHORT_MS - 5);
}

TEST_F(IdleTest, SeveralWakesGiveOneEarlyReturn) {
  tvask_wake();
  tvask_wake();
  tvask_wake();
  EXPECT_LT(waitedMs(tvask_idle_radio, LONG_MS), LONG_MS / 2);
  EXPECT_GE(waitedMs(tvask_idle_radio, SHORT_MS), SHORT_MS - 5);
}

TEST_F(IdleTest, ZeroWaitReturnsAndKeepsWakePending) {
  tvask_wake();
  tvask_idle(0);
  tvask_idle_radio(0);
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
}

TEST_F(IdleTest, WakeFromAnotherThreadEndsWaitInProgress) {
  std::thread t([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tvask_wake();
  });
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  t.join();
  EXPECT_FALSE(tvask_idle_fd_ready()); // a plain wake is not a ready descriptor
}

TEST_F(IdleTest, ReadableWatchedDescriptorEndsWaitAndStaysWatched) {
  auto [a, b] = socketPair();
  tvask_watch_fd(a);
  ASSERT_EQ(write(b, "x", 1), 1);
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  EXPECT_TRUE(tvask_idle_fd_ready());
  EXPECT_FALSE(tvask_idle_fd_ready());
  // Still watched: with the byte unread it ends the next wait too.
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  // The radio wait ignores watched descriptors and leaves the flag alone.
  EXPECT_GE(waitedMs(tvask_idle_radio, SHORT_MS), SHORT_MS - 5);
  EXPECT_TRUE(tvask_idle_fd_ready());
}

TEST_F(IdleTest, PeerClosedDescriptorIsDroppedAndReportedOnce) {
  auto [a, b] = socketPair();
  tvask_watch_fd(a);
  close(b);
  fds.pop_back();
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  EXPECT_TRUE(tvask_idle_fd_ready());
  EXPECT_FALSE(tvask_idle_fd_ready());
  // Dropped from the set: the closed socket no longer ends a wait.
  EXPECT_GE(waitedMs(tvask_idle, SHORT_MS), SHORT_MS - 5);
  EXPECT_FALSE(tvask_idle_fd_ready()); // a timeout clears the flag
}

TEST_F(IdleTest, WatchingTwiceKeepsOneEntry) {
  auto [a, b] = socketPair();
  tvask_watch_fd(a);
  tvask_watch_fd(a);
  tvask_watch_fd(-1);
  tvask_unwatch_fd(a); // one removal leaves nothing behind
  ASSERT_EQ(write(b, "x", 1), 1);
  EXPECT_GE(waitedMs(tvask_idle, SHORT_MS), SHORT_MS - 5);
  EXPECT_FALSE(tvask_idle_fd_ready());
}

TEST_F(IdleTest, SeventeenthDescriptorIsNotWatched) {
  std::vector<int> writers;
  for (int i = 0; i < 17; i++) {
    auto [a, b] = socketPair();
    tvask_watch_fd(a);
    writers.push_back(b);
  }
  ASSERT_EQ(write(writers[16], "x", 1), 1);
  EXPECT_GE(waitedMs(tvask_idle, SHORT_MS), SHORT_MS - 5);
  EXPECT_FALSE(tvask_idle_fd_ready());
  // The sixteenth is.
  ASSERT_EQ(write(writers[15], "x", 1), 1);
  EXPECT_LT(waitedMs(tvask_idle, LONG_MS), LONG_MS / 2);
  EXPECT_TRUE(tvask_idle_fd_ready());
}
