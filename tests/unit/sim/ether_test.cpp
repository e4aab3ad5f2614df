// Chips on one hub: the hub runs as its own process on an ephemeral port.
#include "HubProcess.h"
#include "LoopbackDatagram.h"
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

using namespace simtest;
using test_support::HubProcess;

namespace {

constexpr double MHZ = 869.618;
// Bound for one short frame (a few ms on air at SF7) to come through.
constexpr int FRAME_MS = 300;
const char* const OUTCOMES[] = {"received",      "collision",    "below_sensitivity", "other_channel",
                                "not_listening", "transmitting", "no_link",           "loss"};

class EtherTest : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("ZORVIC_TCXO");
    unsetenv("QUORVEL_BOARD");
    ASSERT_TRUE(hub.start({"--trace", hub.path("trace.jsonl")}));
  }

  // Stations 1..n in slots 0..n-1, all on the same fast channel, listening.
  void stations(int n, uint8_t sf = 7, uint8_t bw = BW500) {
    ASSERT_EQ(zorvic_station_open(1, "127.0.0.1", hub.ether().c_str()), 0);
    for (int i = 0; i < n; i++) {
      chips.emplace_back(new TestChip());
      ASSERT_TRUE(chips.back()->open(i));
      chips.back()->lora(MHZ, sf, bw);
      chips.back()->listen();
    }
  }
  TestChip& chip(int station) { return *chips[station - 1]; }

  // Every frame sent so far has ended at every other station: its outcome is
  // in, decided by the hub or reported by the receiving chip at the frame's end.
  bool settled() {
    return hub.waitCounters([](const HubProcess::Counters& c) {
      long done = 0;
      for (const char* o : OUTCOMES) done += c.count(o) ? c.at(o) : 0;
      return c.count("tx") && c.count("stations") && done >= c.at("tx") * (c.at("stations") - 1);
    });
  }
  bool heardNothing(int station) { return (chip(station).irq() & (PREAMBLE | RX_DONE)) == 0; }

  // The trace once it holds `lines` lines (the hub writes it after each batch).
  std::string trace(size_t lines) {
    std::string t;
    waitFor(1000, [&] {
      std::ifstream in(hub.path("trace.jsonl"));
      std::stringstream all;
      all << in.rdbuf();
      t = all.str();
      return (size_t)std::count(t.begin(), t.end(), '\n') >= lines;
    });
    return t;
  }

  bool hears(int station, const Bytes& payload, int ms = FRAME_MS) {
    TestChip& c = chip(station);
    if (!c.waitDio1(ms)) return false;
    uint16_t irq = c.irq();
    if (!(irq & RX_DONE) || (irq & CRC_ERR)) return false;
    return c.packet() == payload;
  }

  HubProcess hub;
  std::vector<std::unique_ptr<TestChip>> chips;
};

TEST_F(EtherTest, FrameReachesEveryOtherStationWithItsLinkFigures) {
  stations(3);
  ASSERT_EQ(hub.control("link 1 2 rssi -92.5 snr 6.5"), "ok\n");
  ASSERT_EQ(hub.control("link 1 3 rssi -101 snr -4.5"), "ok\n");
  Bytes payload{0x10, 0x20, 0x30, 0x40, 0x50};
  chip(1).send(payload);

  struct Want {
    int station;
    double rssi, snr;
  } wants[] = {{2, -92.5, 6.5}, {3, -101.0, -4.5}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.station);
    ASSERT_TRUE(chip(w.station).waitDio1(FRAME_MS));
    uint16_t irq = chip(w.station).irq();
    EXPECT_EQ(irq & (PREAMBLE | HEADER_VALID | RX_DONE | CRC_ERR), PREAMBLE | HEADER_VALID | RX_DONE);
    EXPECT_EQ(chip(w.station).packet(), payload);
    double rssi, snr;
    chip(w.station).packetStatus(rssi, snr);
    EXPECT_DOUBLE_EQ(rssi, w.rssi);
    EXPECT_DOUBLE_EQ(snr, w.snr);
    EXPECT_EQ(chipMode(chip(w.station).status()), 0x5); // continuous receive goes on
  }
  EXPECT_TRUE(chip(1).waitDio1(FRAME_MS));
  EXPECT_EQ(chip(1).irq() & (TX_DONE | RX_DONE), TX_DONE);

  // The trace tells what the air did, one JSON line per event.
  ASSERT_TRUE(hub.waitCounter("received", 2));
  // The format event first; the receivers' reports are in the transmission's record.
  std::string t = trace(2);
  EXPECT_NE(t.find("\"ev\":\"tx\",\"id\":1,\"from\":1,"), std::string::npos) << t;
  EXPECT_NE(t.find("\"len\":5,\"hex\":\"1020304050\",\"near\":[[2,-92.5,6.5,\"r\","), std::string::npos) << t;
  EXPECT_NE(t.find("],[3,-101.0,-4.5,\"r\","), std::string::npos) << t;
  EXPECT_EQ(t.find("\"ev\":\"rx\""), std::string::npos) << t;
}

TEST_F(EtherTest, OnlyAMatchingChannelAboveTheSfThresholdIsHeard) {
  stations(2);
  struct Case {
    const char* what;
    double mhz;
    uint8_t sf, bw;
    double snr;
    bool heard;
  } cases[] = {
      {"same channel", MHZ, 7, BW500, 0.0, true},
      {"other spreading factor", MHZ, 8, BW500, 0.0, false},
      {"other frequency", MHZ + 0.5, 7, BW500, 0.0, false},
      {"other bandwidth", MHZ, 7, BW250, 0.0, false},
      {"SNR at the SF7 threshold", MHZ, 7, BW500, -7.5, true},
      {"SNR below the SF7 threshold", MHZ, 7, BW500, -8.0, false},
      {"SF9 at -12 dB", MHZ, 9, BW500, -12.0, true},
      {"SF9 below -12.5 dB", MHZ, 9, BW500, -13.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string link = "link 1 2 rssi -110 snr " + std::to_string(c.snr);
    ASSERT_EQ(hub.control(link), "ok\n");
    chip(1).lora(c.mhz, c.sf, c.bw);
    chip(2).lora(MHZ, c.sf == 9 ? 9 : 7, (uint8_t)(c.sf == 9 ? c.bw : (uint8_t)BW500));
    chip(2).listen();
    chip(1).clearIrq();
    Bytes payload{'h', 'i', (uint8_t)c.sf};
    chip(1).send(payload);
    ASSERT_TRUE(chip(1).waitDio1(FRAME_MS));
    if (c.heard) {
      EXPECT_TRUE(hears(2, payload));
    } else {
      ASSERT_TRUE(settled());
      EXPECT_TRUE(heardNothing(2));
    }
  }
}

TEST_F(EtherTest, CutLinkIsOneWay) {
  stations(2);
  ASSERT_EQ(hub.control("cut 2 1"), "ok\n");
  chip(1).send({1});
  EXPECT_TRUE(hears(2, {1}));
  chip(1).listen();
  chip(2).send({2});
  ASSERT_TRUE(chip(2).waitDio1(FRAME_MS));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(heardNothing(1));
  ASSERT_EQ(hub.control("restore 2 1"), "ok\n");
  chip(2).clearIrq();
  chip(2).send({3});
  EXPECT_TRUE(hears(1, {3}));
}

TEST_F(EtherTest, OverlappingFramesCollideUnlessOneIsSixDbStronger) {
  stations(3);
  struct Case {
    double rssi1, rssi2;
    bool heard1, heard2;
  } cases[] = {{-90, -90, false, false}, {-80, -90, true, false}, {-90, -80, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rssi1 << " vs " << c.rssi2);
    ASSERT_EQ(hub.control("link 1 3 rssi " + std::to_string(c.rssi1) + " snr 10"), "ok\n");
    ASSERT_EQ(hub.control("link 2 3 rssi " + std::to_string(c.rssi2) + " snr 10"), "ok\n");
    chip(3).listen();
    Bytes a(30, 0xAA), b(30, 0xBB);
    chip(1).clearIrq();
    chip(2).clearIrq();
    chip(1).send(a);
    chip(2).send(b);
    ASSERT_TRUE(chip(3).waitDio1(FRAME_MS)); // the reception ends either way
    uint16_t irq = chip(3).irq();
    Bytes got = chip(3).packet();
    bool clean = (irq & RX_DONE) && !(irq & CRC_ERR);
    EXPECT_EQ(clean && got == a, c.heard1);
    EXPECT_EQ(clean && got == b, c.heard2) << std::hex << irq << " " << (int)(got.empty() ? -1 : got[0]);
    if (!c.heard1 && !c.heard2) {
      EXPECT_TRUE(irq & CRC_ERR);
    }
    ASSERT_TRUE(chip(1).waitDio1(FRAME_MS));
    ASSERT_TRUE(chip(2).waitDio1(FRAME_MS));
    ASSERT_TRUE(settled()); // both frames off the air before the next case
  }
}

TEST_F(EtherTest, TransmittingChipHearsNothing) {
  stations(3);
  ASSERT_EQ(hub.control("cut 1 3"), "ok\n"); // station 3 hears station 2 alone
  Bytes longer(60, 0x11);
  chip(2).send(longer); // on the air while station 1 transmits
  chip(1).send({0x22});
  ASSERT_TRUE(chip(1).waitDio1(FRAME_MS));
  chip(1).listen(); // back to receive within the other frame: too late to catch it
  EXPECT_TRUE(hears(3, longer));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(heardNothing(1));
}

TEST_F(EtherTest, RssiAndCadSeeAFrameOnTheAir) {
  stations(2, 7, BW125);
  ASSERT_EQ(hub.control("link 1 2 rssi -70 snr 10"), "ok\n");
  double quiet = chip(2).rssiInst();
  EXPECT_NEAR(quiet, -117.0, 1.0);
  chip(2).xfer({0x80, 0x00});
  chip(2).xfer({0x88, 0x01, 22, 10, 0x00, 0, 0, 0}); // 2 symbols, CAD only
  chip(1).send(Bytes(100, 0x33));                     // about 170 ms on air
  ASSERT_TRUE(waitFor(FRAME_MS, [&] { return chip(2).rssiInst() > -100; }));
  chip(2).clearIrq();
  chip(2).xfer({0xC5});
  ASSERT_TRUE(chip(2).waitDio1(FRAME_MS));
  EXPECT_EQ(chip(2).irq() & (CAD_DONE | CAD_DETECTED), CAD_DONE | CAD_DETECTED);
  chip(2).listen();
  EXPECT_NEAR(chip(2).rssiInst(), -70.0, 0.5);
}

TEST_F(EtherTest, PartitionStopsDeliveryUntilRemoved) {
  stations(3);
  ASSERT_EQ(hub.control("partition 1 | 2 3"), "ok\n");
  chip(1).send({5});
  ASSERT_TRUE(chip(1).waitDio1(FRAME_MS));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(heardNothing(2));
  chip(2).send({6});
  EXPECT_TRUE(hears(3, {6}));
  ASSERT_TRUE(chip(2).waitDio1(FRAME_MS));
  chip(2).listen();
  ASSERT_EQ(hub.control("partition off"), "ok\n");
  chip(1).clearIrq();
  chip(1).send({7});
  EXPECT_TRUE(hears(2, {7}));
  EXPECT_GE(hub.counter("no_link"), 2);
}

TEST_F(EtherTest, StationsResumeAfterTheHubRestarts) {
  stations(2);
  hub.stop();
  chip(1).send({8}); // nobody to carry it; the transmission still completes
  ASSERT_TRUE(chip(1).waitDio1(FRAME_MS));
  EXPECT_TRUE(heardNothing(2));
  ASSERT_TRUE(hub.restart());
  // Keep-alives register both stations again within a few seconds.
  ASSERT_TRUE(hub.waitListed({1, 2}));
  chip(1).clearIrq();
  chip(1).send({9});
  EXPECT_TRUE(hears(2, {9}));
}

class EtherTopologyTest : public EtherTest {
protected:
  void SetUp() override {}
};

TEST_F(EtherTopologyTest, PositionsNoiseFloorAndLossComeFromTheTopologyFile) {
  std::string path = hub.path("topology");
  {
    std::ofstream t(path);
    t << "# three stations on a line\n"
      << "noise_floor -115\n"
      << "path_loss 3 40\n"
      << "station 1 0 0\n"
      << "station 2 100 0   # 100 m east\n"
      << "station 3 0 10\n"
      << "link 1 3 loss 1\n";
  }
  ASSERT_TRUE(hub.start({"--topology", path}));
  stations(3);
  EXPECT_NEAR(chip(2).rssiInst(), -115.0, 0.5);
  chip(1).send({0x44}); // 14 dBm after reset
  ASSERT_TRUE(hears(2, {0x44}));
  double rssi, snr;
  chip(2).packetStatus(rssi, snr);
  EXPECT_DOUBLE_EQ(rssi, 14 - (40 + 30 * 2)); // log-distance loss over 100 m
  EXPECT_DOUBLE_EQ(snr, 29.0);                // above the configured floor
  ASSERT_TRUE(settled());
  EXPECT_TRUE(heardNothing(3));
  EXPECT_EQ(hub.counter("loss"), 1);
}

TEST_F(EtherTopologyTest, SilentStationIsForgotten) {
  ASSERT_TRUE(hub.start({"--keepalive", "50"}));
  stations(2);
  EXPECT_TRUE(hub.waitListed({1, 2}, 0));
  chips[1]->close();
  ASSERT_TRUE(hub.waitCounter("forgotten", 1));
  EXPECT_EQ(hub.control("list").find("station 2 "), std::string::npos);
  EXPECT_TRUE(hub.waitListed({1}, 0)); // still saying HELLO
  EXPECT_EQ(hub.counter("forgotten"), 1);
}

TEST_F(EtherTest, RawPeerJoinsWithTheDocumentedDatagrams) {
  stations(1);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{}, to{};
  me.sin_family = to.sin_family = AF_INET;
  me.sin_addr.s_addr = to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(hub.port());
  ASSERT_EQ(bind(fd, (sockaddr*)&me, sizeof me), 0);
  auto recvType = [&](uint8_t type, Bytes& out) {
    for (int i = 0; i < 20; i++) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      out.resize(600);
      ssize_t n = recv(fd, out.data(), out.size(), 0);
      if (n >= 8 && out[3] == type) {
        out.resize((size_t)n);
        return true;
      }
    }
    return false;
  };
  Bytes hello{'Z', 'E', 1, 1, 50, 0, 0, 0};
  sendto(fd, hello.data(), hello.size(), 0, (sockaddr*)&to, sizeof to);
  Bytes in;
  ASSERT_TRUE(recvType(2, in)); // WELCOME
  EXPECT_EQ(in.size(), 12u);

  // SF7, 500 kHz, 4/5, CRC, 8 symbols, sync 0x12; time on air left to the hub.
  Bytes tx{'Z', 'E', 1, 3, 50, 0, 0, 0, 1, 0, 0, 0,
           0x50, 0x51, 0xD5, 0x33, 0x20, 0xA1, 0x07, 0x00, 7, 5, 0x04, 14, 8, 0, 0x24, 0x14,
           0, 0, 0, 0, 3, 'a', 'b', 'c'};
  sendto(fd, tx.data(), tx.size(), 0, (sockaddr*)&to, sizeof to);
  EXPECT_TRUE(hears(1, {'a', 'b', 'c'}));

  chip(1).send({0x77, 0x88});
  ASSERT_TRUE(recvType(4, in)); // RX
  ASSERT_EQ(in.size(), 8u + 12 + 20 + 1 + 2);
  EXPECT_EQ(in[4], 50); // addressed to the peer
  EXPECT_EQ(in[12], 1); // from station 1
  EXPECT_EQ((int16_t)(in[16] | (in[17] << 8)), -800); // default link: -80 dBm
  EXPECT_EQ((int16_t)(in[18] | (in[19] << 8)), 100);  // and 10 dB
  EXPECT_EQ(in[40], 2);
  EXPECT_EQ(in[41], 0x77);
  close(fd);

  std::string t = trace(3); // the format event, the peer's frame with its reception, station 1's frame
  EXPECT_NE(t.find("\"from\":50,\"freq\":869618000,\"bw\":500000,\"sf\":7,\"cr\":5,\"power\":14,"
                           "\"preamble\":8,\"sync\":\"1424\",\"crc\":true,\"airtime_us\":7744,"),
            std::string::npos)
      << t;
}

TEST_F(EtherTest, HubDropsAndCountsBadDatagrams) {
  stations(1);
  // Bad datagrams get no answer: send them all, then wait for the count.
  auto send = [&](const Bytes& d) { ASSERT_TRUE(test_support::sendLoopbackDatagram(hub.port(), d)); };
  // Too short, wrong version, unregistered sender, bad modulation.
  send({'Z', 'E', 1});
  send({'Z', 'E', 9, 1, 1, 0, 0, 0});
  Bytes tx{'Z', 'E', 1, 3, 1, 0, 0, 0, /*seq*/ 1, 0, 0, 0,
           /*freq*/ 0x10, 0x2A, 0xD5, 0x33, /*bw*/ 0x24, 0xF4, 0, 0, 7, 5, 4, 14, 8, 0, 0x24, 0x14,
           /*airtime*/ 0x40, 0x37, 0, 0, /*len*/ 1, 0x99};
  send(tx); // claims station 1 from another address
  Bytes bad = tx;
  bad[20] = 13; // SF13
  send(bad);
  bad = tx;
  bad.pop_back(); // length field says one more byte
  send(bad);
  bad = tx;
  bad.resize(600, 0); // oversized
  send(bad);
  bad = tx;
  bad[16] = 0x25; // a bandwidth no modem has
  send(bad);
  ASSERT_TRUE(hub.waitCounter("malformed", 6));
  EXPECT_EQ(hub.counter("malformed"), 6);
  EXPECT_EQ(hub.counter("unregistered"), 1);
  EXPECT_EQ(hub.counter("tx"), 0);
  EXPECT_EQ(hub.control("frobnicate").rfind("error: ", 0), 0u);
  EXPECT_EQ(hub.control("link 1 2 rssi loud").rfind("error: ", 0), 0u);
  EXPECT_EQ(hub.counter("stations"), 1);
}

} // namespace
