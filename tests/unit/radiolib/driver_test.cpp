// The SX1262 driver's command bytes over the SPI path, against the scripted chip.
#include <gtest/gtest.h>

#include "radio_fixture.h"

namespace {

using Frame = std::vector<uint8_t>;

class Driver : public RadioFixture {};

TEST_F(Driver, StdInitSpeaksTheCommandSetAndWaitsForBusy) {
  ASSERT_TRUE(radio.std_init());
  EXPECT_EQ(1, chip.resets);
  EXPECT_EQ(0, chip.busyViolations) << "a frame was sent while BUSY was high";
  EXPECT_TRUE(chip.inOrder({
      {0x80, 0x00},                         // SetStandby(STDBY_RC)
      {0xC0, 0x00},                         // GetStatus: is a chip there
      {0x07, 0x00, 0x00},                   // ClearDeviceErrors
      {0x97, 0x02, 0x00, 0x01, 0x40},       // SetDIO3AsTCXOCtrl 1.8 V, 5 ms
      {0x89, 0x7F},                         // Calibrate all blocks
      {0x17, 0x00, 0x00, 0x00},             // GetDeviceErrors
      {0x8A, 0x01},                         // SetPacketType(LoRa)
      {0x8F, 0x00, 0x00},                   // SetBufferBaseAddress
      {0x96, 0x01},                         // SetRegulatorMode(DC-DC)
      {0x0D, 0x07, 0x40, 0x14, 0x24},       // sync word 0x12
      {0x98, 0xD7, 0xDB},                   // CalibrateImage 863-870 MHz
      {0x86, 0x36, 0x59, 0xE3, 0x40},       // SetRfFrequency 869.618 MHz
      {0x8B, 0x08, 0x03, 0x01, 0x00},       // SF8, 62.5 kHz, 4/5, no LDRO
      {0x95, 0x04, 0x07, 0x00, 0x01},       // SetPaConfig for +22 dBm
      {0x8E, 22, 0x04},                     // SetTxParams 22 dBm, 200 us ramp
      {0x8C, 0x00, 0x10, 0x00, 0xFF, 0x01, 0x00}, // 16 symbols, explicit, CRC on
      {0x0D, 0x08, 0xE7, 0x38},             // OCP 140 mA
      {0x9D, 0x01},                         // DIO2 as RF switch
      {0x0D, 0x02, 0x9F, 0x01, 0x08, 0xAC}, // keep RX gain through warm sleep
      {0x0D, 0x08, 0xAC, 0x96},             // boosted RX gain
  }));
  EXPECT_TRUE(radio.getRxBoostedGainMode());
  EXPECT_EQ(8, radio.getSpreadingFactor());
}

TEST_F(Driver, StdInitFallsBackToTheCrystalWithoutTcxo) {
  chip.tcxoFitted = false;
  ASSERT_TRUE(radio.std_init());
  EXPECT_EQ(2, chip.resets);
  EXPECT_EQ(1, chip.countOpcode(0x97)) << "the second start must not configure the TCXO";
  EXPECT_EQ(0x38, chip.regs[0x08E7]);
}

TEST_F(Driver, StdInitRetriesOnceAfterARejectedCommand) {
  chip.reject[0x8A] = 1;
  EXPECT_TRUE(radio.std_init());
  EXPECT_EQ(2, chip.resets);
}

struct InitFailure {
  const char* what;
  void (*arrange)(FakeSx1262&);
  const char* line;
  int resets;
};

void PrintTo(const InitFailure& f, std::ostream* os) { *os << f.what; }

class StdInitFailure : public RadioFixture, public ::testing::WithParamInterface<InitFailure> {};

TEST_P(StdInitFailure, PrintsTheStatusAndFails) {
  GetParam().arrange(chip);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(radio.std_init());
  EXPECT_EQ(GetParam().line, testing::internal::GetCapturedStdout());
  EXPECT_EQ(GetParam().resets, chip.resets);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StdInitFailure,
    ::testing::Values(
        InitFailure{"NoChip", [](FakeSx1262& c) { c.present = false; }, "ERROR: radio init failed: -2\n", 1},
        InitFailure{"BusyStuck", [](FakeSx1262& c) { c.busyStuck = true; }, "ERROR: radio init failed: -2\n", 1},
        InitFailure{"LoRaRefusedTwice", [](FakeSx1262& c) { c.reject[0x8A] = 2; },
                    "ERROR: radio init failed: -706\n", 2}),
    [](const ::testing::TestParamInfo<InitFailure>& i) { return std::string(i.param.what); });

TEST(ModuleStatus, CommandStatusFieldMapsToErrors) {
  const struct {
    uint8_t status;
    int16_t err;
  } cases[] = {
      {0x22, RADIOLIB_ERR_NONE},            // STDBY_RC, command ok
      {0x24, RADIOLIB_ERR_NONE},            // data available
      {0x6C, RADIOLIB_ERR_NONE},            // TX done
      {0x26, RADIOLIB_ERR_SPI_CMD_TIMEOUT}, // command timeout
      {0x28, RADIOLIB_ERR_SPI_CMD_INVALID}, // processing error
      {0x2A, RADIOLIB_ERR_SPI_CMD_FAILED},  // failure to execute
  };
  for (auto& c : cases) EXPECT_EQ(c.err, Module::statusToError(c.status)) << std::hex << (int)c.status;
}

TEST_F(Driver, NoFrameWhileBusyStaysHigh) {
  chip.busyStuck = true;
  uint8_t p = 0x00;
  EXPECT_EQ(RADIOLIB_ERR_SPI_CMD_TIMEOUT, mod.SPIwriteStream(0x80, &p, 1));
  EXPECT_TRUE(chip.frames.empty());
  EXPECT_GE(millis(), 1000u + mod.spiTimeoutMs);
}

TEST_F(Driver, TimeOnAirFollowsTheModemSettings) {
  ASSERT_TRUE(radio.std_init());
  // Rows of the independent table (16 preamble symbols): SF8/62.5/4-5 and,
  // once SF12 turns low-data-rate optimisation on, SF12/62.5/4-5.
  EXPECT_EQ(648192u, radio.getTimeOnAir(100));
  chip.clearFrames();
  ASSERT_EQ(0, radio.setSpreadingFactor(12));
  EXPECT_EQ(1, chip.count({0x8B, 0x0C, 0x03, 0x01, 0x01}));
  EXPECT_EQ(8404992u, radio.getTimeOnAir(100));
  EXPECT_EQ(8404u, wrapper.getEstAirtimeFor(100));
  // A narrow bandwidth by its usual name runs at its exact width (125/12 kHz).
  ASSERT_EQ(0, radio.setSpreadingFactor(9));
  ASSERT_EQ(0, radio.setBandwidth(10.4f));
  EXPECT_EQ(1, chip.count({0x8B, 0x09, 0x08, 0x01, 0x01}));
  EXPECT_EQ(8515584u, radio.getTimeOnAir(100));
}

TEST_F(Driver, TransmitLoadsTheBufferAndWakesOnTxDone) {
  bringUp();
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(wrapper.startSendRaw(data, 5));
  EXPECT_EQ(1, board.before_tx);
  EXPECT_TRUE(chip.inOrder({
      {0x80, 0x00},                                     // standby
      {0x8C, 0x00, 0x20, 0x00, 0x05, 0x01, 0x00},       // 32 symbols (SF8), 5 bytes
      {0x0E, 0x00, 1, 2, 3, 4, 5},                      // WriteBuffer at 0
      {0x08, 0x02, 0x01, 0x00, 0x01, 0, 0, 0, 0},       // TxDone|Timeout, DIO1 on TxDone
      {0x02, 0x43, 0xFF},                               // clear all IRQs
      {0x83, 0x00, 0x00, 0x00},                         // SetTx, no timeout
  }));
  pollPins();
  EXPECT_FALSE(wrapper.isSendComplete());
  chip.raise(0x0001);
  pollPins();
  EXPECT_TRUE(wrapper.isSendComplete());
  EXPECT_EQ(1u, wrapper.getPacketsSent());
  chip.clearFrames();
  wrapper.onSendFinished();
  EXPECT_EQ(1, board.after_tx);
  EXPECT_TRUE(chip.inOrder({{0x02, 0x43, 0xFF}, {0x80, 0x00}}));
  EXPECT_FALSE(wrapper.isInRecvMode());
}

TEST_F(Driver, ReceiveLatchesActivityButWakesOnlyOnRxDone) {
  bringUp();
  listen();
  EXPECT_TRUE(chip.inOrder({
      {0x08, 0x02, 0x76, 0x00, 0x02, 0, 0, 0, 0}, // RxDone, preamble, header, errors, timeout; DIO1 on RxDone
      {0x02, 0x43, 0xFF},
      {0x82, 0xFF, 0xFF, 0xFF}, // continuous
  }));
  chip.raise(0x0004 | 0x0010);
  EXPECT_FALSE(chip.dio1());
}

TEST_F(Driver, ReadsFramesFromTheRxPointer) {
  bringUp();
  listen();
  uint8_t buf[255];
  std::vector<uint8_t> frame(20);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = (uint8_t)(0xA0 + i);
  chip.pktRssi = 180; // -90 dBm
  chip.pktSnr = 22;   // 5.5 dB
  chip.deliver(frame, 0x80);
  pollPins();
  chip.clearFrames();
  ASSERT_EQ(20, wrapper.recvRaw(buf, sizeof(buf)));
  EXPECT_EQ(frame, std::vector<uint8_t>(buf, buf + 20));
  EXPECT_EQ(1, chip.count({0x1E, 0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FLOAT_EQ(-90.0f, wrapper.getLastRSSI());
  EXPECT_FLOAT_EQ(5.5f, wrapper.getLastSNR());
  EXPECT_TRUE(wrapper.isInRecvMode()) << "receive restarts after the read";

  // Longer than the caller's buffer: clipped and counted as received.
  pollPins(); // the framework sees DIO1 low again
  chip.deliver(std::vector<uint8_t>(50, 0x11), 0x00);
  pollPins();
  EXPECT_EQ(10, wrapper.recvRaw(buf, 10));
  EXPECT_EQ(2u, wrapper.getPacketsRecv());

  // A damaged frame is an error and yields nothing.
  pollPins();
  chip.deliver(std::vector<uint8_t>(30, 0x22), 0x00, true);
  pollPins();
  EXPECT_EQ(0, wrapper.recvRaw(buf, sizeof(buf)));
  EXPECT_EQ(2u, wrapper.getPacketsRecv());
  EXPECT_EQ(1u, wrapper.getPacketsRecvErrors());
  EXPECT_TRUE(wrapper.isInRecvMode());
}

TEST_F(Driver, ChannelScanFreeAndBusy) {
  bringUp();
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "free");
    chip.cadBusy = busy;
    chip.clearFrames();
    EXPECT_EQ(busy ? RADIOLIB_LORA_DETECTED : RADIOLIB_CHANNEL_FREE, radio.scanChannel());
    EXPECT_TRUE(chip.inOrder({
        {0x08, 0x01, 0x80, 0x00, 0x00, 0, 0, 0, 0}, // CadDone|CadDetected, polled: DIO1 stays low
        {0x88, 0x01, 21, 10, 0x00, 0, 0, 0},        // 2 symbols, peak SF+13, min 10, back to standby
        {0xC5},
    }));
  }
}

TEST_F(Driver, RandomSeedComesFromTheNoiseRegistersInReceive) {
  bringUp();
  const struct {
    uint8_t bytes[4];
    uint32_t seed;
  } cases[] = {{{0x12, 0x34, 0x56, 0x78}, 0x12345678u}, {{0xFF, 0xFF, 0xFF, 0xFF}, 1u}, {{0x7F, 0xFF, 0xFF, 0xFF}, 0u}};
  for (auto& c : cases) {
    for (int i = 0; i < 4; i++) chip.regs[(uint16_t)(0x0819 + i)] = c.bytes[i];
    chip.clearFrames();
    EXPECT_EQ(c.seed, wrapper.getRngSeed());
    EXPECT_TRUE(chip.inOrder({{0x82, 0xFF, 0xFF, 0xFF}, {0x1D, 0x08, 0x19, 0, 0, 0, 0, 0}, {0x80, 0x00}}));
  }
}

TEST_F(Driver, AgcResetRecalibratesAndKeepsTheGainMode) {
  bringUp();
  for (uint8_t gain : {0x94, 0x96}) {
    chip.regs[0x08AC] = gain;
    chip.clearFrames();
    wrapper.doResetAGC();
    EXPECT_TRUE(chip.inOrder({
        {0x84, 0x04},       // warm sleep
        {0x80, 0x00},       // wake into STDBY_RC
        {0x89, 0x7F},       // calibrate all
        {0x98, 0xD7, 0xDB}, // image at the current frequency
        {0x9D, 0x01},
        {0x0D, 0x08, 0xAC, gain},
    }));
    EXPECT_EQ(gain, chip.regs[0x08AC]);
  }
}

TEST_F(Driver, PowerOffIsColdSleep) {
  bringUp();
  wrapper.powerOff();
  EXPECT_EQ(Frame({0x84, 0x00}), chip.frames.back());
}

// A chip that records how each SPI transfer arrives.
struct TransferLog : SPIChip {
  std::vector<Frame> calls;
  int transfer(const uint8_t* out, uint8_t* in, size_t len, bool) override {
    calls.emplace_back(out, out + len);
    for (size_t i = 0; i < len; i++) in[i] = (uint8_t)(0xF0 + i);
    return 0;
  }
};

TEST(WholeFrameHalTest, OneTransferPerFrameAndNoShortPauses) {
  auto log = std::make_shared<TransferLog>();
  SPI.setChip(log);
  WholeFrameHal whole(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
  ArduinoHal perByte(SPI, SPISettings(2000000, MSBFIRST, SPI_MODE0));
  uint8_t out[4] = {0x12, 0x00, 0x00, 0x00}, in[4] = {};
  whole.spiTransfer(out, 4, in);
  ASSERT_EQ(1u, log->calls.size());
  EXPECT_EQ(Frame({0x12, 0, 0, 0}), log->calls[0]);
  EXPECT_EQ(Frame({0xF0, 0xF1, 0xF2, 0xF3}), Frame(in, in + 4));
  EXPECT_EQ(Frame({0x12, 0, 0, 0}), Frame(out, out + 4)) << "a separate out buffer is left alone";
  whole.spiTransfer(out, 4, out);
  EXPECT_EQ(Frame({0xF0, 0xF1, 0xF2, 0xF3}), Frame(out, out + 4)) << "exchanged in place";
  log->calls.clear();
  perByte.spiTransfer(out, 4, in);
  EXPECT_EQ(4u, log->calls.size());
  SPI.setChip(nullptr);

  portduino::ManualTime clock;
  portduino::setTimeSource(&clock);
  whole.delayMicroseconds(0);
  whole.delayMicroseconds(1);
  EXPECT_EQ(0u, micros());
  whole.delayMicroseconds(7);
  EXPECT_EQ(7u, micros());
  portduino::setTimeSource(nullptr);
}

} // namespace
