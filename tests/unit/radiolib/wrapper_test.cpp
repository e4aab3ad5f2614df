// The mesh radio's state machine, noise floor, busy tests and scoring over
// the scripted chip.
#include <gtest/gtest.h>

#include "radio_fixture.h"

namespace {

class Wrapper : public RadioFixture {
protected:
  // The chip reports RSSI as an unsigned byte in steps of -0.5 dBm, so -100 becomes 200 and -127.5
  // becomes 255. Values must stay between -127.5 and 0 to fit.
  void setRssi(float dbm) { chip.rssiInst = (uint8_t)(-dbm * 2); }
  // Needs receive mode and a batch that is due but still empty. Each pass takes one sample, 64
  // fill the batch, and the average appears only on the pass after that.
  void runBatch(float dbm) {
    setRssi(dbm);
    for (int i = 0; i < 64; i++) wrapper.loop();
    wrapper.loop(); // folds the batch in
  }
};

TEST_F(Wrapper, FailedReceiveStartIsRetriedOnTheNextPoll) {
  bringUp();
  uint8_t buf[255];
  // The fake answers a frame with the status left by the one before it, so the refusal surfaces
  // one transfer late, still within the same receive start.
  chip.reject[0x08] = 1; // shows in the status of the next frame
  EXPECT_EQ(0, wrapper.recvRaw(buf, sizeof(buf)));
  EXPECT_FALSE(wrapper.isInRecvMode());
  EXPECT_EQ(0, wrapper.recvRaw(buf, sizeof(buf)));
  EXPECT_TRUE(wrapper.isInRecvMode());
  chip.clearFrames();
  EXPECT_EQ(0, wrapper.recvRaw(buf, sizeof(buf)));
  EXPECT_TRUE(chip.frames.empty()) << "receive is not restarted while running";
}

TEST_F(Wrapper, FailedTransmitStartGoesIdle) {
  bringUp();
  listen();
  // Longer than the one-byte LoRa length can express, so the start must fail. The board hooks
  // still have to balance, one before and one after, and the chip must end in standby.
  uint8_t big[300] = {};
  chip.clearFrames();
  EXPECT_FALSE(wrapper.startSendRaw(big, sizeof(big)));
  EXPECT_EQ(1, board.before_tx);
  EXPECT_EQ(1, board.after_tx);
  EXPECT_FALSE(wrapper.isInRecvMode());
  EXPECT_EQ(std::vector<uint8_t>({0x80, 0x00}), chip.frames.back());
}

TEST_F(Wrapper, StartupByPacketReadsItFirst) {
  board.startup_reason = 1;
  ASSERT_TRUE(radio.std_init());
  // raise() drops flags outside the mask, so without this the delivered frame would leave no
  // trace. Delivery must also follow std_init(), whose reset clears the flags, and precede
  // begin(); bringUp() would run both together.
  chip.irqMask = 0xFFFF; // the frame arrived while the node was asleep
  chip.deliver({9, 8, 7});
  wrapper.begin();
  uint8_t buf[255];
  EXPECT_EQ(3, wrapper.recvRaw(buf, sizeof(buf)));
}

TEST_F(Wrapper, PollMillisFollowsTheCalibration) {
  bringUp();
  EXPECT_EQ(-1, wrapper.pollMillis()) << "idle";
  listen();
  EXPECT_EQ(0, wrapper.pollMillis()) << "sampling";
  for (int i = 0; i < 64; i++) wrapper.loop();
  EXPECT_EQ(0, wrapper.pollMillis()) << "a finished batch waits";
  wrapper.loop();
  EXPECT_EQ(-1, wrapper.pollMillis()) << "folded in";

  // Asks for a new batch, so the -1 results below come from the waiting frame and then from the
  // transmission, not from a finished calibration.
  wrapper.triggerNoiseFloorCalibrate(10);
  chip.deliver({1});
  pollPins();
  EXPECT_EQ(-1, wrapper.pollMillis()) << "a frame waits to be read";
  uint8_t buf[255];
  wrapper.recvRaw(buf, sizeof(buf));
  const uint8_t one = 1;
  ASSERT_TRUE(wrapper.startSendRaw(&one, 1));
  EXPECT_EQ(-1, wrapper.pollMillis()) << "transmitting";
}

TEST_F(Wrapper, NoiseFloorIsTheBatchAverageWithAFloor) {
  bringUp();
  listen();
  runBatch(-100);
  EXPECT_EQ(-100, wrapper.getNoiseFloor());
  wrapper.triggerNoiseFloorCalibrate(0);
  // The average would be -127.5, but the floor is held at -120.
  runBatch(-127.5f); // the lowest GetRssiInst can report
  EXPECT_EQ(-120, wrapper.getNoiseFloor());
}

TEST_F(Wrapper, TriggerDoesNotRestartABatchInProgress) {
  bringUp();
  listen();
  setRssi(-100);
  for (int i = 0; i < 32; i++) wrapper.loop();
  wrapper.triggerNoiseFloorCalibrate(0);
  setRssi(-110);
  // 32 samples at -100 and 32 at -110 average to -105, and the 33rd pass folds them in. Had the
  // trigger restarted the batch, only 33 samples would exist, too few for a result.
  for (int i = 0; i < 33; i++) wrapper.loop();
  EXPECT_EQ(-105, wrapper.getNoiseFloor());
}

TEST_F(Wrapper, LoudSamplesAndReceptionsAreRefused) {
  bringUp();
  listen();
  runBatch(-100);
  wrapper.triggerNoiseFloorCalibrate(0);
  setRssi(-80); // above -100 + 13
  wrapper.loop();
  // A refused sample makes the next poll wait 20 ms instead of 0.
  EXPECT_EQ(20, wrapper.pollMillis());
  setRssi(-100);
  chip.raise(0x0004); // a preamble: the receiver is busy
  // The level is back at -100, so only the preamble flag can cause this refusal.
  wrapper.loop();
  EXPECT_EQ(20, wrapper.pollMillis());
  chip.irq = 0;
  for (int i = 0; i < 64; i++) wrapper.loop();
  wrapper.loop();
  EXPECT_EQ(-100, wrapper.getNoiseFloor()) << "refused samples do not count";
}

TEST_F(Wrapper, AgcResetStartsAFreshCalibrationUnlessReceiving) {
  bringUp();
  listen();
  runBatch(-100);
  chip.raise(0x0004);
  wrapper.resetAGC();
  EXPECT_EQ(-100, wrapper.getNoiseFloor()) << "a reception in progress is not cut";
  chip.irq = 0;
  chip.deliver({1, 2});
  pollPins();
  // pollPins() has already reported the frame, so a reset now would throw away data nobody has
  // read.
  wrapper.resetAGC();
  EXPECT_EQ(-100, wrapper.getNoiseFloor()) << "a waiting frame is not lost";
  uint8_t buf[255];
  EXPECT_EQ(2, wrapper.recvRaw(buf, sizeof(buf)));

  wrapper.resetAGC();
  EXPECT_EQ(0, wrapper.getNoiseFloor());
  EXPECT_FALSE(wrapper.isInRecvMode());
  listen();
  setRssi(-95);
  for (int i = 0; i < 63; i++) wrapper.loop();
  // This is the 64th sample; the floor still reads 0 because averaging waits for a later pass.
  wrapper.loop();
  EXPECT_EQ(0, wrapper.getNoiseFloor()) << "not before 64 new samples";
  wrapper.loop();
  wrapper.loop();
  EXPECT_EQ(-95, wrapper.getNoiseFloor());
}

TEST_F(Wrapper, ChannelBusyByRssiThresholdOrCad) {
  bringUp();
  listen();
  runBatch(-100);
  EXPECT_FALSE(wrapper.isReceiving()) << "threshold 0 and no CAD: only receptions count";
  chip.raise(0x0004);
  EXPECT_TRUE(wrapper.isReceiving());
  chip.irq = 0;

  // The argument is also the busy margin over the floor: -100 + 14 = -86. The level must be above
  // that, so -85 is busy and -86 is not. No loop() runs here, so the floor stays at -100.
  wrapper.triggerNoiseFloorCalibrate(14);
  setRssi(-85);
  EXPECT_TRUE(wrapper.isReceiving());
  setRssi(-86);
  EXPECT_FALSE(wrapper.isReceiving());

  // The level stays at -86, below busy, so the scan alone decides the result.
  wrapper.setCADEnabled(true);
  for (bool busy : {true, false}) {
    chip.cadBusy = busy;
    chip.clearFrames();
    EXPECT_EQ(busy, wrapper.isReceiving());
    EXPECT_EQ(1, chip.countOpcode(0xC5));
    EXPECT_TRUE(wrapper.isInRecvMode()) << "receive restarts after the scan";
    EXPECT_EQ(0x82, chip.frames.back()[0]);
  }
  // cadBusy is false after the loop, so a busy answer can only come from the failed scan.
  chip.reject[0x08] = 1; // a failed scan counts as busy
  EXPECT_TRUE(wrapper.isReceiving());
}

TEST_F(Wrapper, ParamsSetPreambleAndReceptionLimits) {
  bringUp();
  // begin: the start-up SF8 wants 32 preamble symbols.
  EXPECT_EQ(32, radio.getPreambleLength());
  wrapper.setParams(869.618f, 62.5f, 9, 5);
  EXPECT_EQ(16, radio.getPreambleLength());
  wrapper.setParams(869.618f, 62.5f, 8, 5);
  EXPECT_EQ(32, radio.getPreambleLength());
  EXPECT_EQ(1, chip.count({0x8C, 0x00, 0x20, 0x00, 0xFF, 0x01, 0x00}) + chip.count({0x8C, 0x00, 0x20, 0x00, 0x00, 0x01, 0x00}));
  // From toa_table.py with 32 preamble symbols: 255 bytes take 1512448 us,
  // preamble and header 181248 us, payload at 4/8 2129920 us.
  EXPECT_EQ(182u, radio.getPreambleMillis());
  // Limits round up to whole milliseconds: 181248 us gives 182. The payload share at 4/5 is
  // 1512448 - 181248 = 1331200 us, and scaling it by 8/5 for the slowest coding rate gives
  // 2129920, hence 2130.
  EXPECT_EQ(2130u, radio.getMaxPayloadMillis());
  PacketMillis pm = wrapper.calcMaxPacketMillis(8, 62.5f, 8, 32);
  EXPECT_EQ(182u, pm.preambleMillis);
  EXPECT_EQ(1332u, pm.payloadMillis) << "4/8 is not scaled";
}

TEST_F(Wrapper, LimitsForSettingsTheModemRefusedDoNotWrapAround) {
  bringUp();
  // The modem stays on a fast channel while the limits are asked for a far
  // slower one: its whole 255-byte frame is shorter than the asked-for
  // preamble alone. The payload share is then nothing, not 2^32 - x us.
  wrapper.setParams(869.618f, 500.0f, 5, 5);
  // One SF12 symbol at 7.8 kHz lasts about half a second, so this preamble and header take roughly
  // 14.8 s, while the modem's full frame at SF5 and 500 kHz takes under 40 ms.
  PacketMillis pm = wrapper.calcMaxPacketMillis(12, 7.8f, 5, 16);
  EXPECT_GT(pm.preambleMillis, 10000u);
  EXPECT_EQ(0u, pm.payloadMillis);
}

TEST_F(Wrapper, PreambleThatNeverGetsAHeaderTimesOut) {
  bringUp();
  wrapper.setParams(869.618f, 62.5f, 8, 5);
  listen();
  chip.raise(0x0004);
  EXPECT_TRUE(wrapper.isReceivingPacket());
  // The limit is inclusive: 182 ms after the preamble was first seen still counts as receiving,
  // 183 does not. On expiry just the preamble flag is cleared, so that a new preamble can latch.
  clock.advanceMillis(182);
  EXPECT_TRUE(wrapper.isReceivingPacket());
  clock.advanceMillis(1);
  chip.clearFrames();
  EXPECT_FALSE(wrapper.isReceivingPacket());
  EXPECT_EQ(1, chip.count({0x02, 0x00, 0x04}));
  EXPECT_EQ(0, chip.irq);
  chip.raise(0x0004); // latched again: a new window
  EXPECT_TRUE(wrapper.isReceivingPacket());
  clock.advanceMillis(182);
  EXPECT_TRUE(wrapper.isReceivingPacket());
}

TEST_F(Wrapper, HeaderLimitsAndHeaderErrors) {
  bringUp();
  wrapper.setParams(869.618f, 62.5f, 8, 5);
  listen();
  // A valid header restarts the clock from the preamble's.
  chip.raise(0x0004);
  // This poll starts the preamble's clock. The header then arrives at 150 ms and gets a full 2130
  // ms of its own, so reception is still valid 2280 ms after the preamble.
  EXPECT_TRUE(wrapper.isReceivingPacket());
  clock.advanceMillis(150);
  chip.raise(0x0010);
  EXPECT_TRUE(wrapper.isReceivingPacket());
  clock.advanceMillis(2130);
  EXPECT_TRUE(wrapper.isReceivingPacket());
  clock.advanceMillis(1);
  chip.clearFrames();
  EXPECT_FALSE(wrapper.isReceivingPacket());
  EXPECT_EQ(1, chip.count({0x02, 0x00, 0x3C}));

  // A header error ends the reception at once, with no time limit to wait for. The 0x0008 bit is
  // outside the receive mask, so raise() drops it, yet the clear command covers it as well.
  chip.raise(0x0004 | 0x0008 | 0x0020);
  chip.clearFrames();
  EXPECT_FALSE(wrapper.isReceivingPacket());
  EXPECT_EQ(1, chip.count({0x02, 0x00, 0x3C}));
  EXPECT_EQ(0, chip.irq);

  // Header flag gone (frame read and flags cleared): over.
  chip.raise(0x0010);
  EXPECT_TRUE(wrapper.isReceivingPacket());
  chip.irq = 0;
  EXPECT_FALSE(wrapper.isReceivingPacket());
}

TEST_F(Wrapper, PacketScore) {
  bringUp();
  const struct {
    uint8_t sf;
    float snr;
    int len;
    float score;
  } cases[] = {
      {8, -5.0f, 100, 0.3046875f}, {8, -10.5f, 100, 0.0f}, {8, 20.0f, 0, 1.0f},
      {6, 20.0f, 0, 0.0f},         {12, -20.0f, 10, 0.0f}, {7, -2.5f, 128, 0.25f},
  };
  // The score is the SNR margin over the spreading factor's limit, divided by 10 and held to 0..1,
  // times 1 - len/256. SF8 at -5 dB is 5 dB above its -10 limit: 0.5 * (1 - 100/256) = 0.3046875.
  // SF6 scores 0 even at 20 dB.
  for (auto& c : cases) {
    // packetScore() takes no spreading factor, so the modem has to be set to it first.
    ASSERT_EQ(0, radio.setSpreadingFactor(c.sf));
    EXPECT_FLOAT_EQ(c.score, wrapper.packetScore(c.snr, c.len)) << "SF" << (int)c.sf << " SNR " << c.snr;
  }
}

} // namespace
