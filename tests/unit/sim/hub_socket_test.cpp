// The hub's socket: a port is one hub's alone.
#include "ether_hub.h"
#include "hub_fakes.h"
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

// The format event opens a hub's session in the trace only once it listens.
TEST(HubSocket, AHubThatCannotBindLeavesNothingInTheTrace) {
  HubCounters c;
  HubSocket taken(c);
  std::string err;
  ASSERT_TRUE(taken.open("127.0.0.1", 0, err)) << err;
  hubtest::TraceFile file;
  EtherHub::Options o;
  o.port = taken.port();
  EtherHub refused;
  refused.setTrace(file.f);
  EXPECT_FALSE(refused.open(o, err));
  EXPECT_EQ(file.text(), "");
  o.port = 0;
  EtherHub bound;
  bound.setTrace(file.f);
  ASSERT_TRUE(bound.open(o, err)) << err;
  EXPECT_NE(file.text().find("\"ev\":\"format\""), std::string::npos);
}
