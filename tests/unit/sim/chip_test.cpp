// The simulated SX1262 driven with raw SPI frames through the library's C API.
#include "sim_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

using namespace simtest;
using Clock = std::chrono::steady_clock;

namespace {

class ChipTest : public ::testing::Test {
protected:
  void SetUp() override {
    unsetenv("ZORVIC_TCXO");
    unsetenv("QUORVEL_BOARD");
    ASSERT_EQ(zorvic_station_open(0, "127.0.0.1", ""), 0); // alone on the air
  }
  TestChip chip;
};

TEST_F(ChipTest, StatusAndDataSitWhereTheDatasheetPutsThem) {
  ASSERT_TRUE(chip.open(0));
  // Status on the opcode byte and every other non-data byte; data after it.
  Bytes st = chip.xfer({0xC0, 0x00});
  EXPECT_EQ(st[0], st[1]);
  EXPECT_EQ(chipMode(st[1]), 0x2); // STDBY_RC after power-on

  Bytes reg = chip.xfer({0x1D, 0x07, 0x40, 0x00, 0x00, 0x00});
  EXPECT_EQ(reg[1], reg[3]);
  EXPECT_EQ(reg[4], 0x14);
  EXPECT_EQ(reg[5], 0x24);
  EXPECT_EQ(chip.xfer({0x1D, 0x08, 0xAC, 0x00, 0x00})[4], 0x94); // RX gain, power saving

  chip.xfer({0x0D, 0x07, 0x40, 0x34, 0x44});
  reg = chip.xfer({0x1D, 0x07, 0x40, 0x00, 0x00, 0x00});
  EXPECT_EQ(reg[4], 0x34);
  EXPECT_EQ(reg[5], 0x44);

  // SetPaConfig for the SX1262's PA sets the current limit to 140 mA.
  chip.xfer({0x95, 0x04, 0x07, 0x00, 0x01});
  EXPECT_EQ(chip.xfer({0x1D, 0x08, 0xE7, 0x00, 0x00})[4], 0x38);

  // A bad command shows in the status of the next frame, then clears.
  chip.xfer({0x5B, 0x00});
  EXPECT_EQ(cmdStatus(chip.status()), 0x4);
  EXPECT_EQ(cmdStatus(chip.status()), 0x1);
  chip.xfer({0x8A, 0x01});
  chip.xfer({0x8C, 0x00}); // SetPacketParams short of parameters
  EXPECT_EQ(cmdStatus(chip.status()), 0x4);
}

TEST_F(ChipTest, DataBufferWrapsAtItsEnd) {
  ASSERT_TRUE(chip.open(0));
  chip.xfer({0x0E, 0xFE, 0xA1, 0xA2, 0xA3});
  Bytes in = chip.xfer({0x1E, 0xFE, 0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(in[3], 0xA1);
  EXPECT_EQ(in[4], 0xA2);
  EXPECT_EQ(in[5], 0xA3);
  EXPECT_EQ(chip.xfer({0x1E, 0x00, 0x00, 0x00})[3], 0xA3);
}

TEST_F(ChipTest, TransmissionEndsWithTxDoneAfterItsTimeOnAir) {
  ASSERT_TRUE(chip.open(0));
  chip.lora(869.618, 7, BW500);
  Bytes payload(20, 0x42);
  auto t0 = Clock::now();
  chip.send(payload);
  EXPECT_EQ(chipMode(chip.status()), 0x6); // TX
  ASSERT_TRUE(chip.waitDio1(2000));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(chip.dio1_at - t0).count();
  EXPECT_GE(took, 14144); // SF7, 500 kHz, 4/5, 8 preamble symbols, CRC, 20 bytes
  Bytes st = chip.xfer({0xC0, 0x00});
  EXPECT_EQ(chipMode(st[1]), 0x2); // back to the fallback mode
  EXPECT_EQ(cmdStatus(st[1]), 0x6); // TX done
  EXPECT_EQ(chip.irq() & TX_DONE, TX_DONE);

  chip.clearIrq();
  std::unique_lock<std::mutex> g(chip.mu);
  EXPECT_TRUE(chip.cv.wait_for(g, std::chrono::seconds(1), [&] { return chip.dio1 == 0; }));
}

TEST_F(ChipTest, OnlyEnabledIrqsAreLatchedAndOnlyDio1MaskedOnesRaiseDio1) {
  ASSERT_TRUE(chip.open(0));
  chip.lora(869.618, 7, BW500);
  auto txEnded = [&] { return chipMode(chip.status()) != 0x6; };
  chip.xfer({0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}); // TxDone on DIO1 but masked
  chip.send({1, 2, 3});
  ASSERT_TRUE(waitFor(500, txEnded));
  EXPECT_EQ(chip.irq(), 0);

  chip.xfer({0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // latched, not on DIO1
  chip.send({1, 2, 3});
  ASSERT_TRUE(waitFor(500, txEnded));
  EXPECT_EQ(chip.irq(), TX_DONE);
  std::lock_guard<std::mutex> g(chip.mu);
  EXPECT_EQ(chip.dio1_rises, 0);
}

TEST_F(ChipTest, MissingTcxoFailsTheOscillatorCommandsUntilReset) {
  setenv("ZORVIC_TCXO", "0", 1);
  ASSERT_TRUE(chip.open(0));
  EXPECT_EQ(chip.xfer({0x17, 0, 0, 0})[3] & 0x20, 0); // a crystal starts cleanly
  chip.xfer({0x97, 0x02, 0x00, 0x01, 0x40});          // DIO3 drives a 1.8 V TCXO
  EXPECT_EQ(cmdStatus(chip.status()), 0x1);
  chip.xfer({0x89, 0x7F});
  Bytes errs = chip.xfer({0x17, 0, 0, 0});
  EXPECT_EQ(cmdStatus(errs[1]), 0x5); // failure to execute
  EXPECT_EQ(errs[3] & 0x20, 0x20);    // XOSC_START_ERR
  chip.xfer({0x80, 0x01});
  EXPECT_EQ(cmdStatus(chip.status()), 0x5);

  zorvic_reset(chip.h);
  chip.xfer({0x89, 0x7F});
  EXPECT_EQ(cmdStatus(chip.status()), 0x1);
  chip.xfer({0x80, 0x01});
  Bytes st = chip.xfer({0xC0, 0x00});
  EXPECT_EQ(cmdStatus(st[1]), 0x1);
  EXPECT_EQ(chipMode(st[1]), 0x3); // STDBY_XOSC
}

TEST_F(ChipTest, FittedTcxoIsFlaggedAtPowerOnAndRunsOnceConfigured) {
  ASSERT_TRUE(chip.open(0));
  EXPECT_EQ(chip.xfer({0x17, 0, 0, 0})[3] & 0x20, 0x20);
  chip.xfer({0x07, 0x00, 0x00});
  chip.xfer({0x97, 0x02, 0x00, 0x01, 0x40});
  chip.xfer({0x89, 0x7F});
  Bytes errs = chip.xfer({0x17, 0, 0, 0});
  EXPECT_EQ(cmdStatus(errs[1]), 0x1);
  EXPECT_EQ(errs[3], 0);
}

TEST_F(ChipTest, BusyIsReportedFromTheChipThreadForCalibrationAndReset) {
  ASSERT_TRUE(chip.open(0));
  EXPECT_EQ(zorvic_pin(chip.h, ZORVIC_PIN_BUSY), 0);
  auto t0 = Clock::now();
  chip.xfer({0x89, 0x7F});
  {
    std::lock_guard<std::mutex> g(chip.mu);
    EXPECT_EQ(chip.busy_rises, 1); // reported before the transfer returned
  }
  ASSERT_TRUE(chip.waitBusyLow(1000));
  EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(3500));

  chip.xfer({0x0D, 0x07, 0x40, 0x34, 0x44});
  zorvic_reset(chip.h);
  {
    std::lock_guard<std::mutex> g(chip.mu);
    EXPECT_EQ(chip.busy_rises, 2);
  }
  ASSERT_TRUE(chip.waitBusyLow(1000));
  EXPECT_EQ(chip.xfer({0x1D, 0x07, 0x40, 0x00, 0x00})[4], 0x14); // registers back to reset values
}

TEST_F(ChipTest, RandomRegistersChangeWhileReceivingOnly) {
  ASSERT_TRUE(chip.open(0));
  auto rnd = [&] {
    Bytes in = chip.xfer({0x1D, 0x08, 0x19, 0x00, 0x00, 0x00, 0x00, 0x00});
    return Bytes(in.begin() + 4, in.end());
  };
  EXPECT_EQ(rnd(), rnd());
  chip.lora(869.618, 7, BW500);
  chip.listen();
  Bytes a = rnd(), b = rnd(), c = rnd();
  EXPECT_FALSE(a == b && b == c);
}

TEST_F(ChipTest, CadOnAnEmptyChannelEndsFreeAndReturnsToStandby) {
  ASSERT_TRUE(chip.open(0));
  chip.lora(869.618, 7, BW500);
  chip.xfer({0x88, 0x02, 22, 10, 0x00, 0, 0, 0}); // 4 symbols, CAD only
  chip.xfer({0xC5});
  ASSERT_TRUE(chip.waitDio1(500));
  EXPECT_EQ(chip.irq() & (CAD_DONE | CAD_DETECTED), CAD_DONE);
  EXPECT_EQ(chipMode(chip.status()), 0x2);
  // Alone on the air the receiver hears thermal noise only: about -117 dBm at 500 kHz.
  chip.listen();
  EXPECT_NEAR(chip.rssiInst(), -111.0, 1.0);
}

TEST_F(ChipTest, SleepKeepsBusyLowAndTheNextFrameWakesTheChip) {
  ASSERT_TRUE(chip.open(0));
  chip.xfer({0x0D, 0x07, 0x40, 0x34, 0x44});
  chip.xfer({0x84, 0x04}); // warm sleep
  EXPECT_EQ(zorvic_pin(chip.h, ZORVIC_PIN_BUSY), 0);
  chip.xfer({0x80, 0x00});
  EXPECT_EQ(chipMode(chip.status()), 0x2);
  EXPECT_EQ(chip.xfer({0x1D, 0x07, 0x40, 0x00, 0x00})[4], 0x34); // configuration kept

  chip.xfer({0x84, 0x00}); // cold sleep loses it
  chip.xfer({0x80, 0x00});
  EXPECT_EQ(chip.xfer({0x1D, 0x07, 0x40, 0x00, 0x00})[4], 0x14);
}

TEST_F(ChipTest, SlotsAreExclusive) {
  ASSERT_TRUE(chip.open(0));
  TestChip other;
  EXPECT_FALSE(other.open(0));
  EXPECT_FALSE(other.open(16));
  EXPECT_TRUE(other.open(1));
}

// A test peer in place of the hub: answers registrations and collects frames.
class FakeHub {
public:
  FakeHub() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    port = ntohs(a.sin_port);
  }
  ~FakeHub() { ::close(fd); }
  std::string ether() const { return "127.0.0.1:" + std::to_string(port); }
  // Answers HELLOs until a TX datagram arrives or `ms` pass; returns it.
  // With `until_welcome`, returns (empty) once one HELLO has been answered.
  Bytes serve(int ms, bool until_welcome = false) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[600];
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (sockaddr*)&from, &fl);
      if (n < 8) continue;
      if (buf[3] == 1) {
        uint8_t w[12] = {'Z', 'E', 1, 2, buf[4], buf[5], buf[6], buf[7], 0x00, 0x80, 0xE8, 0x03};
        sendto(fd, w, sizeof w, 0, (sockaddr*)&from, fl);
        station = from;
        memcpy(&station_id, buf + 4, 4);
        if (until_welcome) return {};
      } else if (buf[3] == 3) {
        return Bytes(buf, buf + n);
      } else if (buf[3] == 5 && n >= 13) {
        uint32_t id;
        memcpy(&id, buf + 8, 4);
        outcomes[id] = buf[12];
      }
    }
    return {};
  }
  // Sends the registered station frame `id`: SF7 at 500 kHz, -80 dBm, SNR 10 dB.
  void rx(uint32_t id, const Bytes& payload, uint32_t airtime_us) {
    Bytes d = {'Z', 'E', 1, 4};
    auto u16 = [&](uint16_t v) { d.insert(d.end(), {(uint8_t)v, (uint8_t)(v >> 8)}); };
    auto u32 = [&](uint32_t v) { u16((uint16_t)v), u16((uint16_t)(v >> 16)); };
    u32(station_id);
    u32(id);
    u32(99);
    u16((uint16_t)-800);
    u16(100);
    u32(869618000);
    u32(500000);
    d.insert(d.end(), {7, 5, 0x04, 22});
    u16(16);
    u16(0x1424);
    u32(airtime_us);
    d.push_back((uint8_t)payload.size());
    d.insert(d.end(), payload.begin(), payload.end());
    sendto(fd, d.data(), d.size(), 0, (sockaddr*)&station, sizeof station);
  }
  // Outcome code of frame `id` once the station reported it, -1 after `ms`.
  int outcome(uint32_t id, int ms) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!outcomes.count(id) && Clock::now() < until) serve(20);
    return outcomes.count(id) ? outcomes[id] : -1;
  }
  int fd;
  uint16_t port;
  sockaddr_in station{};
  uint32_t station_id = 0;
  std::map<uint32_t, int> outcomes;
};

uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}

TEST(ChipStation, OpeningFailsWithoutAnAnsweringHub) {
  FakeHub silent; // never reads its socket
  EXPECT_NE(zorvic_station_open(1, "127.0.0.1", silent.ether().c_str()), 0);
  EXPECT_NE(zorvic_station_open(1, "127.0.0.1", "no-port-here"), 0);
  EXPECT_NE(zorvic_station_open(1, "not-an-address", "127.0.0.1:9"), 0);
}

// The time on air of each setting as the datasheet formula gives it (computed with python).
struct AirCase {
  uint8_t sf, bw, cr, ldro, implicit, crc;
  uint16_t preamble;
  uint8_t len;
  uint32_t airtime_us;
};

TEST(ChipStation, TransmissionsCarryTheirModulationAirtimeAndCappedPower) {
  unsetenv("ZORVIC_TCXO");
  setenv("QUORVEL_BOARD", "{\"chip\":\"sx1262\", \"max_dbm\" : 17, \"fem_part\":null}", 1);
  FakeHub hub;
  std::thread t([&] { hub.serve(1500, true); });
  ASSERT_EQ(zorvic_station_open(7, "127.0.0.1", hub.ether().c_str()), 0);
  t.join();
  TestChip chip;
  ASSERT_TRUE(chip.open(0));
  unsetenv("QUORVEL_BOARD");

  const AirCase cases[] = {
      {7, BW500, 1, 0, 0, 1, 8, 20, 14144},     {5, 0x05, 4, 0, 0, 1, 12, 10, 8480},
      {12, BW125, 1, 1, 0, 1, 16, 100, 4202496}, {9, 0x03, 4, 1, 0, 0, 32, 255, 5146624},
      {7, BW250, 1, 0, 1, 1, 8, 1, 12928},
  };
  for (const AirCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "SF" << (int)c.sf << " len " << (int)c.len);
    chip.xfer({0x80, 0x00});
    chip.xfer({0x8A, 0x01});
    chip.xfer({0x86, 0x36, 0x59, 0xE3, 0x54}); // 869.618 MHz
    chip.xfer({0x8B, c.sf, c.bw, c.cr, c.ldro});
    chip.xfer({0x8C, (uint8_t)(c.preamble >> 8), (uint8_t)c.preamble, c.implicit, c.len, c.crc, 0x00});
    chip.xfer({0x8E, 22, 0x04});
    chip.xfer({0x0E, 0x00, 0xC3});
    chip.xfer({0x83, 0x00, 0x00, 0x00});
    Bytes tx = hub.serve(1000);
    ASSERT_GE(tx.size(), 33u);
    EXPECT_EQ(le32(tx, 4), 7u); // station
    EXPECT_NEAR((double)le32(tx, 12), 869618000.0, 20.0);
    EXPECT_EQ(tx[20], c.sf);
    EXPECT_EQ(tx[21], c.cr + 4);
    EXPECT_EQ((int8_t)tx[23], 17); // max_dbm of the board caps the 22 dBm asked for
    EXPECT_EQ(tx[24] | (tx[25] << 8), c.preamble);
    EXPECT_EQ(tx[26] | (tx[27] << 8), 0x1424);
    EXPECT_EQ(le32(tx, 28), c.airtime_us);
    EXPECT_EQ(tx[32], c.len);
    EXPECT_EQ(tx[33], 0xC3);
    chip.xfer({0x80, 0x00});
  }
}

// A station whose thread is held up reads the hub's datagrams late, together:
// each frame still starts where its datagram arrived, so frames that followed
// each other on the air do not overlap, and frames that overlapped still collide.
TEST(ChipStation, FramesReadLateStartWhereTheyArrived) {
  FakeHub hub;
  std::thread t([&] { hub.serve(1500, true); });
  ASSERT_EQ(zorvic_station_open(7, "127.0.0.1", hub.ether().c_str()), 0);
  t.join();
  TestChip chip;
  ASSERT_TRUE(chip.open(0));
  chip.lora(869.618, 7, BW500);

  constexpr uint32_t AIR_US = 200000;
  struct Case {
    const char* what;
    int second_after_ms; // after the first frame's datagram
    int first, second;   // outcome codes
  } cases[] = {{"back to back", 205, 0, 0}, {"overlapping", 5, 1, 1}};
  uint32_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chip.stall_on_dio1_ms = 600; // from the end of our own frame on
    chip.send({0x01});
    ASSERT_FALSE(hub.serve(1000).empty());
    ASSERT_TRUE(chip.waitDio1(1000));
    chip.xfer({0x82, 0xFF, 0xFF, 0xFF}); // continuous receive
    auto t0 = Clock::now();
    hub.rx(++id, {0xA1, 0xA2}, AIR_US);
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(c.second_after_ms));
    hub.rx(++id, {0xB1, 0xB2}, AIR_US);
    EXPECT_EQ(hub.outcome(id - 1, 3000), c.first);
    EXPECT_EQ(hub.outcome(id, 3000), c.second);
    chip.xfer({0x80, 0x00});
    chip.clearIrq();
  }
}

} // namespace
