// The radio stack over the real SPI path into the simulated chip library:
// driver -> WholeFrameHal -> SPI -> chip link -> libzorvic-sx1262, with a
// hub of our own so that a second chip can be put on the air.
#include <gtest/gtest.h>
#include <zorvic_portduino.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "HubProcess.h"
#include "RadioStack.h"
#include "WaitFor.h"

namespace {

// ---- the hub and the node's own chip, once per process ----------------------

test_support::RadioStack s_node;

// The node's radio exactly as it starts: station 1 on the hub, chip slot 0,
// pins 1-4 bound by the chip link.
bool linkNode() {
  static test_support::HubProcess hub;
  static bool linked = false;
  if (linked) return true;
  if (!hub.start()) return false;
  setenv("QUORVEL_ETHER", hub.ether().c_str(), 1);
  setenv("QUORVEL_NODE_ID", "1", 1);
  unsetenv("ZORVIC_TCXO");
  native_radio_backend_init();
  linked = true;
  return true;
}

// A main-loop turn when something is about to happen on the air.
constexpr std::chrono::microseconds TURN{200};

// ---- further chips of this process (slots 1..), each its own SPI bus and pins

struct Lines {
  std::atomic<int> busy{0}, dio1{0};
};

void onExtraPin(void* ctx, int pin, int level) {
  Lines* l = static_cast<Lines*>(ctx);
  if (pin == ZORVIC_PIN_BUSY) l->busy = level;
  if (pin == ZORVIC_PIN_DIO1) l->dio1 = level;
}

struct LinePin : GPIOPin {
  std::atomic<int>* level;
  LinePin(pin_size_t n, const char* name, std::atomic<int>* l) : GPIOPin(n, name, true), level(l) {}
  PinLevel readPinHardware() override { return level->load() ? HIGH : LOW; }
};

// As the chip link does: the library wants distinct out and in buffers.
struct ChipFrames : SPIChip {
  zorvic_t* chip;
  std::vector<uint8_t> out_, in_;
  explicit ChipFrames(zorvic_t* c) : chip(c) {}
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    out_.assign(out, out + len);
    in_.assign(len, 0);
    zorvic_transfer(chip, out_.data(), len, in_.data());
    memcpy(in, in_.data(), len);
    return 0;
  }
};

struct ResetLine : GPIOPin {
  zorvic_t* chip;
  PinLevel last = HIGH;
  ResetLine(pin_size_t n, zorvic_t* c) : GPIOPin(n, "RESET", true), chip(c) {}
  void writePin(PinLevel l) override {
    if (l == HIGH && last == LOW) zorvic_reset(chip);
    last = l;
    GPIOPin::writePin(l);
  }
};

// A second SX1262 on its own bus, driven by the same driver.
struct ExtraChip {
  Lines lines;
  zorvic_t* chip = nullptr;
  SPIClass spi;
  WholeFrameHal hal{spi, SPISettings(2000000, MSBFIRST, SPI_MODE0)};
  Module mod;
  SX1262 radio{&mod};

  ExtraChip(int slot, bool tcxo) : mod(&hal, 10 + 4 * slot, 11 + 4 * slot, 12 + 4 * slot, 13 + 4 * slot) {
    if (!tcxo) setenv("ZORVIC_TCXO", "0", 1);
    chip = zorvic_open(slot, onExtraPin, &lines);
    unsetenv("ZORVIC_TCXO");
    if (!chip) return;
    lines.busy = zorvic_pin(chip, ZORVIC_PIN_BUSY);
    lines.dio1 = zorvic_pin(chip, ZORVIC_PIN_DIO1);
    spi.setChip(std::make_shared<ChipFrames>(chip));
    gpioBind(new GPIOPin((pin_size_t)mod.getCs(), "NSS", true));
    gpioBind(new LinePin((pin_size_t)mod.getIrq(), "DIO1", &lines.dio1));
    gpioBind(new ResetLine((pin_size_t)mod.getRst(), chip));
    gpioBind(new LinePin((pin_size_t)mod.getGpio(), "BUSY", &lines.busy));
  }
  ~ExtraChip() {
    if (chip) zorvic_close(chip);
  }
  // Waits for TxDone on DIO1, so no frame of this test stays on the air.
  bool waitTxDone(int ms) {
    return test_support::waitFor(ms, [&] { return lines.dio1.load() != 0; }, TURN) &&
           radio.finishTransmit() == RADIOLIB_ERR_NONE;
  }
  // The node's start-up configuration, transmit side.
  int16_t begin(float tcxo = 1.8f) { return radio.begin(869.618f, 62.5f, 8, 5, 0x12, 22, 16, tcxo, false); }
};

class ChipLink : public ::testing::Test {
protected:
  CustomSX1262& radio = s_node.radio;
  CustomSX1262Wrapper& wrapper = s_node.wrapper;

  void SetUp() override {
    ASSERT_TRUE(linkNode()) << "the ether hub did not start";
    ASSERT_TRUE(radio.std_init());
    // A DIO1 edge an earlier test left undelivered (LOW first, then HIGH)
    // goes before begin() starts the state machine afresh.
    gpioPollInterrupts();
    gpioPollInterrupts();
    wrapper.begin();
  }
  // Both ends on a fast channel, the same one.
  void fastChannel(SX1262* other) {
    wrapper.setParams(869.618f, 250.0f, 7, 5);
    if (other) {
      ASSERT_EQ(0, other->setSpreadingFactor(7));
      ASSERT_EQ(0, other->setBandwidth(250.0f));
      ASSERT_EQ(0, other->setPreambleLength(32));
    }
  }
  // On the fast channel and receiving through the wrapper.
  void listen(SX1262* other) {
    fastChannel(other);
    uint8_t buf[255];
    wrapper.recvRaw(buf, sizeof(buf));
    ASSERT_TRUE(wrapper.isInRecvMode());
  }
  // Channel scans until one answers `want` or `ms` pass; the last answer.
  int16_t scanUntil(int16_t want, int ms) {
    int16_t scan = 0;
    test_support::waitFor(ms, [&] { return (scan = radio.scanChannel()) == want; });
    return scan;
  }
  // Main-loop turns until `done` or `ms` pass.
  template <class F> bool turnUntil(F done, int ms) {
    return test_support::waitFor(
        ms,
        [&] {
          gpioPollInterrupts();
          return done();
        },
        TURN);
  }
};

TEST_F(ChipLink, StdInitWithTcxo) {
  EXPECT_EQ(8, radio.getSpreadingFactor());
  EXPECT_TRUE(radio.getRxBoostedGainMode());
  EXPECT_FLOAT_EQ(140.0f, radio.getCurrentLimit());
}

TEST_F(ChipLink, StdInitWithoutTcxoFallsBackToTheCrystal) {
  ExtraChip crystal(1, false);
  ASSERT_NE(nullptr, crystal.chip);
  EXPECT_EQ(RADIOLIB_ERR_SPI_CMD_FAILED, crystal.begin(1.8f)) << "the chip must refuse the missing TCXO";
  EXPECT_EQ(0, crystal.begin(0.0f));
  // The node's own retry does the same on a crystal board.
  CustomSX1262 node(&crystal.mod);
  EXPECT_TRUE(node.std_init());
  EXPECT_TRUE(node.getRxBoostedGainMode());
}

TEST_F(ChipLink, TransmissionRaisesDio1AfterItsTimeOnAir) {
  fastChannel(nullptr);
  uint8_t frame[40];
  for (int i = 0; i < 40; i++) frame[i] = (uint8_t)i;
  uint32_t toaUs = radio.getTimeOnAir(sizeof(frame));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wrapper.startSendRaw(frame, sizeof(frame)));
  ASSERT_TRUE(turnUntil([&] { return wrapper.isSendComplete(); }, (int)(toaUs / 1000) + 1000));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, (long)toaUs - 1000) << "TxDone before the frame could have left";
  EXPECT_LT(took, (long)toaUs + 500000);
  wrapper.onSendFinished();
  EXPECT_EQ(1u, wrapper.getPacketsSent());
}

TEST_F(ChipLink, NoiseFloorAndRssiBusyTest) {
  ExtraChip peer(1, true);
  ASSERT_NE(nullptr, peer.chip);
  ASSERT_EQ(0, peer.begin());
  ASSERT_NO_FATAL_FAILURE(listen(&peer.radio));
  float quiet = wrapper.getCurrentRSSI();
  EXPECT_LT(quiet, -90.0f);
  EXPECT_GT(quiet, -140.0f);
  for (int i = 0; i < 65; i++) wrapper.loop();
  int floor = wrapper.getNoiseFloor();
  EXPECT_NE(0, floor);
  EXPECT_NEAR(quiet, (float)floor, 3.0f);

  // A frame on the air lifts the instantaneous RSSI well above the floor.
  wrapper.triggerNoiseFloorCalibrate(14);
  EXPECT_FALSE(wrapper.isReceiving());
  std::vector<uint8_t> big(255, 0x5A);
  ASSERT_EQ(0, peer.radio.startTransmit(big.data(), big.size()));
  ASSERT_TRUE(turnUntil([&] { return wrapper.getCurrentRSSI() > (float)floor + 14; }, 200));
  EXPECT_TRUE(wrapper.isReceiving());
  EXPECT_TRUE(peer.waitTxDone(1000));
}

TEST_F(ChipLink, ChannelScanFreeAndBusy) {
  ExtraChip peer(1, true);
  ASSERT_NE(nullptr, peer.chip);
  ASSERT_EQ(0, peer.begin());
  fastChannel(&peer.radio);
  EXPECT_EQ(RADIOLIB_CHANNEL_FREE, radio.scanChannel());
  std::vector<uint8_t> big(255, 0xA5);
  ASSERT_EQ(0, peer.radio.startTransmit(big.data(), big.size()));
  // The frame reaches this chip through the hub, a moment after it started.
  EXPECT_EQ(RADIOLIB_LORA_DETECTED, scanUntil(RADIOLIB_LORA_DETECTED, 500));
  wrapper.setCADEnabled(true);
  EXPECT_TRUE(wrapper.isReceiving());
  EXPECT_TRUE(wrapper.isInRecvMode()) << "receive restarts after the scan";
  EXPECT_TRUE(peer.waitTxDone(1000));
  // The receiver times the frame from the hub's datagram, so under load its
  // copy can outlast the sender's TxDone by a little.
  EXPECT_EQ(RADIOLIB_CHANNEL_FREE, scanUntil(RADIOLIB_CHANNEL_FREE, 500));
}

// The scan before a transmission must leave nothing behind that the pin poll
// could deliver as the transmission's end.
TEST_F(ChipLink, ChannelScanBeforeSendingDoesNotEndTheTransmission) {
  ASSERT_NO_FATAL_FAILURE(listen(nullptr));
  wrapper.setCADEnabled(true);
  ASSERT_FALSE(wrapper.isReceiving());
  const uint8_t frame[100] = {};
  uint32_t toaUs = radio.getTimeOnAir(sizeof(frame));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wrapper.startSendRaw(frame, sizeof(frame)));
  ASSERT_TRUE(turnUntil([&] { return wrapper.isSendComplete(); }, (int)(toaUs / 1000) + 1000));
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  wrapper.onSendFinished();
  wrapper.setCADEnabled(false);
  EXPECT_GE(took, (long)toaUs - 1000) << "the scan's event ended the transmission early";
}

TEST_F(ChipLink, FrameFromAnotherStationIsReadWithItsLinkFigures) {
  ExtraChip peer(1, true);
  ASSERT_NE(nullptr, peer.chip);
  ASSERT_EQ(0, peer.begin());
  ASSERT_NO_FATAL_FAILURE(listen(&peer.radio));
  uint8_t buf[255];
  const uint8_t frame[12] = {'h', 'e', 'l', 'l', 'o', ' ', 'e', 't', 'h', 'e', 'r', '!'};
  ASSERT_EQ(0, peer.radio.startTransmit(frame, sizeof(frame)));
  bool sawActivity = false;
  int got = 0;
  ASSERT_TRUE(turnUntil(
      [&] {
        sawActivity = sawActivity || wrapper.isReceivingPacket();
        got = wrapper.recvRaw(buf, sizeof(buf));
        return got > 0;
      },
      1000));
  EXPECT_TRUE(sawActivity) << "preamble or header seen before the end";
  ASSERT_EQ(12, got);
  EXPECT_EQ(0, memcmp(frame, buf, 12));
  EXPECT_NEAR(-80.0f, wrapper.getLastRSSI(), 1.0f);
  EXPECT_NEAR(10.0f, wrapper.getLastSNR(), 0.5f);
  EXPECT_FALSE(wrapper.isReceivingPacket());
  EXPECT_TRUE(wrapper.isInRecvMode());
}

} // namespace
