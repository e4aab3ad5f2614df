// The hub's trace lines, byte for byte, and virtual time's order of them.
#include "hub_fakes.h"
#include "hub_trace.h"
#include "vclock.h"

#include <gtest/gtest.h>

#include <functional>

using namespace hubtest;
using zsim::HubTrace;

namespace {

TEST(HubTrace, RealTimeLinesAreWrittenAsTheyHappen) {
  const std::vector<uint8_t> payload{0x10, 0x20, 0x30, 0x40, 0x50};
  zsim::TxFrame f = frame(payload);
  f.mod.bw_hz = 62500;
  f.mod.sf = 8;
  f.mod.preamble = 32;
  f.mod.airtime_us = 222208;
  struct Case {
    const char* what;
    std::function<void(HubTrace&)> trace;
    const char* line;
  } cases[] = {
      {"transmission", [&](HubTrace& t) { t.tx(12, 1, f); },
       "{\"t\":1766268000.500000,\"ev\":\"tx\",\"id\":12,\"from\":1,\"freq\":869618000,\"bw\":62500,\"sf\":8,"
       "\"cr\":5,\"power\":22,\"preamble\":32,\"sync\":\"1424\",\"crc\":true,\"airtime_us\":222208,\"len\":5,"
       "\"hex\":\"1020304050\"}\n"},
      {"received, with figures", [](HubTrace& t) { t.outcome(12, 1, 2, zsim::OUTCOME_RECEIVED, -92.5, 6.5); },
       "{\"t\":1766268000.500000,\"ev\":\"rx\",\"id\":12,\"from\":1,\"to\":2,\"outcome\":\"received\","
       "\"rssi\":-92.5,\"snr\":6.5}\n"},
      {"no link, without figures", [](HubTrace& t) { t.outcome(12, 1, 4, zsim::OUTCOME_NO_LINK, -80, 10); },
       "{\"t\":1766268000.500000,\"ev\":\"rx\",\"id\":12,\"from\":1,\"to\":4,\"outcome\":\"no_link\"}\n"},
      {"sender forgotten",
       [](HubTrace& t) { t.outcome(7, HubTrace::NO_SENDER, 3, zsim::OUTCOME_COLLISION, -101, -3); },
       "{\"t\":1766268000.500000,\"ev\":\"rx\",\"id\":7,\"from\":null,\"to\":3,\"outcome\":\"collision\","
       "\"rssi\":-101.0,\"snr\":-3.0}\n"},
      {"dropped station", [](HubTrace& t) { t.drop(9); },
       "{\"t\":1766268000.500000,\"ev\":\"drop\",\"station\":9}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceFile file;
    HubTrace trace(fixedWall);
    trace.setFile(file.f);
    c.trace(trace);
    trace.sync();
    EXPECT_EQ(file.text(), c.line);
  }
}

TEST(HubTrace, VirtualTimeHoldsLinesBackAndWritesThemInInstantStationTransmissionOrder) {
  TraceFile file;
  zsim::VirtualClock clock({});
  HubTrace trace(fixedWall);
  trace.setFile(file.f);
  trace.setClock(&clock);
  // Traced out of order, as datagrams arrive.
  trace.at(2000);
  trace.outcome(5, 1, 3, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.outcome(4, 1, 3, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.drop(2);
  trace.at(1000);
  trace.outcome(3, 1, 2, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.at(HubTrace::CLOCK); // the clock's own instant, 0
  trace.drop(8);
  trace.sync();
  EXPECT_EQ(file.text(), "") << "nothing before its instant closes";

  trace.flush(2000);
  const std::string early = "{\"t\":1766268000.500000,\"vt\":0,\"ev\":\"drop\",\"station\":8}\n"
                            "{\"t\":1766268000.500000,\"vt\":1000,\"ev\":\"rx\",\"id\":3,\"from\":1,\"to\":2,"
                            "\"outcome\":\"no_link\"}\n";
  EXPECT_EQ(file.text(), early) << "only the instants before 2000";
  trace.flush();
  EXPECT_EQ(file.text(), early +
                             "{\"t\":1766268000.500000,\"vt\":2000,\"ev\":\"drop\",\"station\":2}\n"
                             "{\"t\":1766268000.500000,\"vt\":2000,\"ev\":\"rx\",\"id\":4,\"from\":1,\"to\":3,"
                             "\"outcome\":\"no_link\"}\n"
                             "{\"t\":1766268000.500000,\"vt\":2000,\"ev\":\"rx\",\"id\":5,\"from\":1,\"to\":3,"
                             "\"outcome\":\"no_link\"}\n");
}

} // namespace
