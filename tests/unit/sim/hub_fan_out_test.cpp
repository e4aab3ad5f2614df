// The hub's one fan-out, in process: who gets a frame and with what, what
// the clock's part of a delivery sees, and the outcome reports that come back.
#include "fan_out.h"
#include "hub_fakes.h"

#include <gtest/gtest.h>

using namespace hubtest;
using namespace zsim;

namespace {

// The fan-out with its real registry, link model and trace, and only the outbox and wall clock
// faked. Member order matters: members are built in declaration order, so `c`, `reg`, `model` and
// `trace` must stand before `air`, and `out` before `real_time`.
struct Air {
  HubCounters c;
  LinkModel model;
  StationRegistry reg{c};
  TraceFile file;
  HubTrace trace{fixedWall};
  FanOut air{reg, model, trace, c};
  FakeOutbox out;
  RealTimeDelivery real_time{out, 1};

  // Stations register in the order listed, each at port 10000 + id, so a test can list ids out of
  // order to tell id order from registration order.
  explicit Air(std::initializer_list<uint32_t> ids) {
    trace.setFile(file.f);
    for (uint32_t id : ids) reg.hello(id, addrOf(id), 0);
  }
  // A failed ASSERT returns from this helper only: the test is marked failed, but its body runs on
  // without the link setting.
  void command(const std::string& line) { ASSERT_EQ(modelCommand(model, line), "ok\n") << line; }
};

// Records what the fan-out asks of the clock's part.
struct Recorder : FanOut::Delivery {
  // The fixed seed makes the draws the same on every run.
  std::mt19937_64 rng{7};
  std::vector<std::string> calls;
  std::mt19937_64& draw(uint32_t tx_id, uint32_t sender, uint32_t seq, uint32_t to) override {
    calls.push_back("draw " + std::to_string(tx_id) + " " + std::to_string(sender) + "/" + std::to_string(seq) +
                    " for " + std::to_string(to));
    return rng;
  }
  // Nothing reaches an outbox from here; the recorded call is the only evidence of a send.
  void send(uint32_t to, const sockaddr_in& addr, RxFrame& rx) override {
    calls.push_back("send " + std::to_string(to) + " port " + std::to_string(ntohs(addr.sin_port)) + " at " +
                    std::to_string(rx.instant));
  }
};

TEST(HubFanOut, FrameReachesEveryOtherStationThatHearsItInIdOrder) {
  Air a{4, 2, 1, 3};
  // Levels travel in tenths, so -92.5 and 6.5 come back as -925 and 65; station 1 keeps the
  // model's default of -80.0 and 10.0.
  a.command("link 2 3 rssi -92.5 snr 6.5");
  a.command("cut 2 4");
  const std::vector<uint8_t> payload{0xCA, 0xFE};
  // The return value is the transmission's id, the same one each receiver finds in `tx_id`.
  EXPECT_EQ(a.air.air(2, frame(payload), 0, a.real_time), 1u);
  a.trace.flush(); // no receiver reports here

  struct Want {
    uint32_t to;
    int16_t rssi_dd, snr_dd;
  } wants[] = {{1, -800, 100}, {3, -925, 65}};
  std::vector<Sent> rx = a.out.take();
  ASSERT_EQ(rx.size(), 2u);
  for (size_t i = 0; i < rx.size(); i++) {
    SCOPED_TRACE(wants[i].to);
    RxFrame f;
    ASSERT_TRUE(decodeRx(rx[i].bytes.data(), rx[i].bytes.size(), f));
    EXPECT_EQ(rx[i].station(), wants[i].to);
    EXPECT_EQ(rx[i].port(), 10000 + wants[i].to);
    EXPECT_EQ(f.tx_id, 1u);
    EXPECT_EQ(f.from, 2u);
    EXPECT_EQ(f.rssi_dd, wants[i].rssi_dd);
    EXPECT_EQ(f.snr_dd, wants[i].snr_dd);
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.len), payload);
  }
  // One frame and three other stations: two deliveries and one missing link account for them all.
  EXPECT_EQ(a.c.tx, 1u);
  EXPECT_EQ(a.c.deliveries, 2u);
  EXPECT_EQ(a.c.outcome[OUTCOME_NO_LINK], 1u);
  std::string t = a.file.text();
  EXPECT_NE(t.find("\"ev\":\"tx\",\"id\":1,\"from\":2,"), std::string::npos) << t;
  EXPECT_NE(t.find("\"near\":[[1,-80.0,10.0],[3,-92.5,6.5]],\"far\":1}\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("no_link"), std::string::npos) << "counted in the transmission's line only";
  EXPECT_EQ(a.air.air(3, frame(payload), 0, a.real_time), 2u) << "transmission ids count on";

  a.trace.setFull(true);
  a.air.air(2, frame(payload), 0, a.real_time);
  a.trace.flush();
  t = a.file.text();
  EXPECT_NE(t.find("\"near\":[[1,-80.0,10.0],[3,-92.5,6.5]],\"far\":1}\n{\"t\":1766268000.500000,\"ev\":\"rx\","
                   "\"id\":3,\"from\":2,\"to\":4,\"outcome\":\"no_link\"}\n"),
            std::string::npos)
      << "full detail: the hub's own verdicts follow the transmission's line\n"
      << t;
}

// A station that hears nothing (a traffic source) is sent no frame, yet stays
// among the frame's receivers in the trace, so its runs trace as before.
TEST(HubFanOut, ATransmitOnlyStationGetsNoFrameButStaysAmongTheReceivers) {
  Air a{1, 2};
  a.reg.hello(3, addrOf(3), 0, FEATURE_TRANSMIT_ONLY);
  Recorder r;
  // `frame` keeps only a pointer to the payload; the temporary vector lives until this statement
  // ends, so the frame must not be stored for later use.
  a.air.air(1, frame({1}), 5000, r);
  a.trace.flush();
  EXPECT_EQ(r.calls, (std::vector<std::string>{"send 2 port 10002 at 5000"}));
  EXPECT_EQ(a.c.deliveries, 1u);
  std::string t = a.file.text();
  EXPECT_NE(t.find("\"near\":[[2,-80.0,10.0],[3,-80.0,10.0]]"), std::string::npos) << t;
}

TEST(HubFanOut, TheClocksPartDrawsForLossyLinksAndSendsWithTheInstant) {
  Air a{1, 2, 3, 4};
  // A loss of 1 drops the frame whatever number is drawn, so the result does not hang on the
  // generator's seed.
  a.command("loss 1 3 1");
  a.command("cut 1 4");
  Recorder r;
  const std::vector<uint8_t> payload{1};
  a.air.air(1, frame(payload, 42), 5000, r);
  a.trace.flush();
  // Only the lossy link asks for a draw: station 2's link has no loss and station 4's is cut. In
  // "1/42", 1 is the sender and 42 the frame's own sequence number.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"send 2 port 10002 at 5000", "draw 1 1/42 for 3"}));
  EXPECT_EQ(a.c.outcome[OUTCOME_LOSS], 1u);
  EXPECT_EQ(a.c.deliveries, 1u);
  std::string t = a.file.text();
  // Station 4's cut link makes up the whole far count; the loss to station 3 gets a line of its
  // own below, with the levels it would have had.
  EXPECT_NE(t.find("\"near\":[[2,-80.0,10.0]],\"far\":1}"), std::string::npos) << "a loss is neither" << t;
  EXPECT_NE(t.find("\"to\":3,\"outcome\":\"loss\",\"rssi\":-80.0,\"snr\":10.0}"), std::string::npos);
}

TEST(HubFanOut, OutcomesNameTheSenderUntil4096NewerTransmissions) {
  Air a{1, 2};
  const std::vector<uint8_t> payload{1};
  // With both directions cut, the thousands of frames below fill the sender history without
  // sending a single datagram.
  a.command("cut 1 2");
  a.command("cut 2 1");
  a.air.air(1, frame(payload), 0, a.real_time); // transmission 1
  // Ids 2 to 4096: 4095 newer transmissions, the most that still leave transmission 1's sender
  // known.
  for (int i = 0; i < 4095; i++) a.air.air(2, frame(payload), 0, a.real_time);
  OutcomeReport o;
  o.tx_id = 1;
  o.outcome = OUTCOME_RECEIVED;
  o.rssi_dd = -905;
  o.snr_dd = 45;
  a.air.outcome(2, o);
  // Id 4097 is the 4096th newer one and pushes transmission 1 out, so the same report now traces
  // its sender as null.
  a.air.air(2, frame(payload), 0, a.real_time);
  a.air.outcome(2, o);
  std::string t = a.file.text();
  EXPECT_NE(t.find("\"id\":1,\"from\":1,\"to\":2,\"outcome\":\"received\",\"rssi\":-90.5,\"snr\":4.5}"),
            std::string::npos);
  EXPECT_NE(t.find("\"id\":1,\"from\":null,\"to\":2,\"outcome\":\"received\""), std::string::npos);
  // A report whose sender is forgotten still counts.
  EXPECT_EQ(a.c.outcome[OUTCOME_RECEIVED], 2u);
}

} // namespace
