// The hub's low-latency request is held while the clock steps and given back
// once it stops; a device it cannot open is not tried again.
#include "cpu_latency.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

using zsim::CpuLatency;

namespace {

// A plain file stands in for the device: the request is the 4 bytes written to it.
struct Device {
  std::string path;
  Device() {
    char tmpl[] = "/tmp/cpu-latency-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
  }
  ~Device() { unlink(path.c_str()); }
  long size() const {
    FILE* f = fopen(path.c_str(), "rb");
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fclose(f);
    return n;
  }
};

} // namespace

TEST(CpuLatency, HeldWhileStepsFlowAndGivenBackWhenTheyStop) {
  Device dev;
  CpuLatency l(dev.path);
  l.update(0, 1000);
  EXPECT_FALSE(l.held()) << "no step yet";
  EXPECT_TRUE(l.update(1, 2000)) << "taken";
  EXPECT_TRUE(l.held());
  EXPECT_FALSE(l.update(2, 2000)) << "held already";
  EXPECT_EQ(dev.size(), 4) << "a request of 0 us, as one int32";
  l.update(2, 2000 + CpuLatency::RELEASE_AFTER_US);
  EXPECT_TRUE(l.held()) << "not released at the bound itself";
  l.update(5, 150000);
  EXPECT_FALSE(l.update(5, 150000 + CpuLatency::RELEASE_AFTER_US + 1));
  EXPECT_FALSE(l.held());
  l.update(6, 400000);
  EXPECT_TRUE(l.held()) << "taken again when the clock moves";

  // A hub's wait ends in time for the release, not later.
  EXPECT_EQ(l.waitMs(-1, 400000), 101);
  EXPECT_EQ(l.waitMs(20, 400000), 20);
  EXPECT_EQ(l.waitMs(-1, 400000 + CpuLatency::RELEASE_AFTER_US + 5), 0);
  l.release();
  EXPECT_EQ(l.waitMs(-1, 400000), -1) << "nothing held, no limit";
}

TEST(CpuLatency, ADeviceThatCannotBeOpenedIsNotTriedAgain) {
  CpuLatency l("/nonexistent/cpu_dma_latency");
  l.update(1, 1000);
  EXPECT_FALSE(l.held());
  EXPECT_FALSE(l.available());
  l.update(2, 2000);
  EXPECT_FALSE(l.held());
}
