// The hub's socket: a port is one hub's alone.
#include "hub_socket.h"

#include <gtest/gtest.h>

#include <string>

using namespace zsim;

TEST(HubSocket, ASecondHubCannotTakeAPortInUse) {
  HubCounters c1, c2;
  HubSocket first(c1), second(c2);
  std::string err;
  ASSERT_TRUE(first.open("127.0.0.1", 0, err)) << err;
  // Two hubs on one port would split its stations' datagrams between them.
  EXPECT_FALSE(second.open("127.0.0.1", first.port(), err));
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
}
