// The chip model on explicit time: when the receiver's IRQs rise, and what it makes of overlaps.
#include "lora.h"
#include "sx1262.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zsim;

namespace {

using Bytes = std::vector<uint8_t>;

// SF7 at 125 kHz: one symbol is 1024 us.
constexpr uint64_t SYM = 1024;

class ModemTiming : public ::testing::Test {
protected:
  void SetUp() override {
    cmd({0x80, 0x00});
    cmd({0x8A, 0x01});
    cmd({0x86, 0x36, 0x59, 0xE3, 0x54}); // 869.618 MHz
    cmd({0x8B, 7, 0x04, 0x01, 0x00});
    cmd({0x8C, 0x00, 0x08, 0x00, 0xFF, 0x01, 0x00});
    cmd({0x08, 0x03, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00});
  }
  Bytes cmd(Bytes out, uint64_t at = 0) {
    Bytes in(out.size());
    chip.spi(out.data(), in.data(), out.size(), at ? at : now);
    return in;
  }
  uint16_t irqAt(uint64_t t) {
    now = t;
    Bytes in = cmd({0x12, 0, 0, 0});
    return (uint16_t)((in[2] << 8) | in[3]);
  }
  AirFrame frame(uint32_t id, double rssi, double snr, uint8_t len = 10) {
    AirFrame f;
    f.tx_id = id;
    f.mod.freq_hz = 869618000;
    f.mod.bw_hz = 125000;
    f.mod.sf = 7;
    f.mod.cr = 5;
    f.mod.flags = MOD_CRC;
    f.mod.preamble = 8;
    f.mod.sync = 0x1424;
    f.mod.airtime_us = timeOnAirMicros(7, 125000, 1, false, false, true, 8, len);
    f.rssi = rssi;
    f.snr = snr;
    f.len = len;
    for (uint8_t i = 0; i < len; i++) f.data[i] = i;
    return f;
  }
  uint8_t outcomeOf(uint32_t id) {
    for (const OutcomeReport& o : chip.outcomes_out)
      if (o.tx_id == id) return o.outcome;
    return 0xFF;
  }

  Sx1262 chip;
  uint64_t now = 1000;
};

TEST_F(ModemTiming, ReceptionRaisesPreambleHeaderAndRxDoneOnTime) {
  cmd({0x82, 0xFF, 0xFF, 0xFF});
  const uint64_t t0 = 10000;
  AirFrame f = frame(1, -90, 5);
  chip.frameArrived(f, t0);
  const uint64_t header = t0 + (uint64_t)((8 + 4.25 + 8) * SYM); // preamble, sync, 8 header symbols
  const uint64_t end = t0 + f.mod.airtime_us;
  struct Step {
    uint64_t at;
    uint16_t irq;
  } steps[] = {
      {t0 + 4 * SYM - 1, 0},
      {t0 + 4 * SYM, 0x0004},
      {header - 1, 0x0004},
      {header, 0x0014},
      {end - 1, 0x0014},
      {end, 0x0016},
  };
  for (const Step& s : steps) EXPECT_EQ(irqAt(s.at), s.irq) << "at +" << s.at - t0 << " us";
  EXPECT_TRUE(chip.dio1());
  Bytes st = cmd({0x13, 0, 0, 0});
  EXPECT_EQ(st[2], 10);
  EXPECT_EQ(outcomeOf(1), OUTCOME_RECEIVED);
}

TEST_F(ModemTiming, LateReceiverNeedsFourPreambleSymbolsLeft) {
  const uint64_t t0 = 10000;
  struct Case {
    uint64_t rx_after;
    bool locks;
  } cases[] = {{4 * SYM, true}, {4 * SYM + 1, false}};
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx_after);
    uint64_t start = t0 + id * 100000;
    cmd({0x80, 0x00}, start);
    cmd({0x02, 0x03, 0xFF}, start);
    chip.frameArrived(frame(id, -90, 5), start);
    cmd({0x82, 0xFF, 0xFF, 0xFF}, start + c.rx_after);
    EXPECT_EQ((irqAt(start + 60000) & 0x0002) != 0, c.locks);
    id++;
  }
}

// A frame learnt of after it began is placed where it began: a receiver that
// listened since then meets it from the start; one that began listening
// later still needs four preamble symbols left at that moment.
TEST_F(ModemTiming, AFrameLearntOfLateIsPlacedAtItsStart) {
  cmd({0x82, 0xFF, 0xFF, 0xFF});
  const uint64_t t0 = 10000;
  AirFrame f = frame(1, -90, 5);
  chip.frameArrived(f, t0 + 3 * SYM, t0);
  EXPECT_EQ(irqAt(t0 + 4 * SYM), 0x0004) << "preamble seen four symbols after the frame began";
  EXPECT_EQ(irqAt(t0 + f.mod.airtime_us - 1) & 0x0002, 0);
  EXPECT_EQ(irqAt(t0 + f.mod.airtime_us) & 0x0002, 0x0002);
  EXPECT_EQ(outcomeOf(1), OUTCOME_RECEIVED);

  struct Case {
    uint64_t rx_after;
    uint8_t outcome;
  } cases[] = {{4 * SYM, OUTCOME_RECEIVED}, {4 * SYM + 1, OUTCOME_NOT_LISTENING}};
  uint32_t id = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rx_after);
    uint64_t start = t0 + id * 100000;
    cmd({0x80, 0x00}, start);
    cmd({0x82, 0xFF, 0xFF, 0xFF}, start + c.rx_after);
    chip.frameArrived(frame(id, -90, 5), start + c.rx_after + 2 * SYM, start);
    irqAt(start + 60000);
    EXPECT_EQ(outcomeOf(id), c.outcome);
    id++;
  }
}

// The caller may run the chip late (its thread woke after our frame's end):
// TxDone then reached the node late, so a node back to receive within that
// delay after it listens from where it would have been back.
TEST_F(ModemTiming, ReceiveAfterALateTxDoneCountsTheDelayAsTheHosts) {
  const uint64_t air = timeOnAirMicros(7, 125000, 1, false, false, true, 8, 10);
  struct Case {
    uint64_t late; // TxDone run this long after the frame's end
    uint64_t back; // receive started this long after the frame's end
    uint8_t outcome;
  } cases[] = {
      {0, 6 * SYM, OUTCOME_NOT_LISTENING},       // on time, and back too slowly
      {5 * SYM, 6 * SYM, OUTCOME_RECEIVED},      // late, and back one symbol after it
      {5 * SYM, 11 * SYM, OUTCOME_NOT_LISTENING}, // late, and then slow as well
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "late " << c.late << " back " << c.back);
    const uint64_t t = id * 200000;
    cmd({0x02, 0x03, 0xFF}, t);
    cmd({0x8C, 0x00, 0x08, 0x00, 10, 0x01, 0x00}, t);
    cmd({0x83, 0x00, 0x00, 0x00}, t);
    const uint64_t end = t + air;
    EXPECT_EQ(irqAt(end + c.late) & 0x0001, 0x0001); // TxDone
    // A frame that began one symbol after ours ended: 4 of its 8 preamble symbols are needed.
    chip.frameArrived(frame(id, -90, 5), std::max(end + c.late, end + SYM), end + SYM);
    cmd({0x82, 0xFF, 0xFF, 0xFF}, end + c.back);
    irqAt(end + 100000);
    EXPECT_EQ(outcomeOf(id), c.outcome);
    cmd({0x80, 0x00}, end + 100000);
    id++;
  }
}

TEST_F(ModemTiming, StrongerFrameCapturesOnlyBeforeTheHeader) {
  cmd({0x82, 0xFF, 0xFF, 0xFF});
  const uint64_t t0 = 10000;
  // Arriving within the weak frame's preamble: the strong one takes over.
  chip.frameArrived(frame(1, -95, 5), t0);
  chip.frameArrived(frame(2, -85, 10), t0 + 2 * SYM);
  EXPECT_EQ(outcomeOf(1), OUTCOME_COLLISION);
  irqAt(t0 + 100000);
  EXPECT_EQ(outcomeOf(2), OUTCOME_RECEIVED);

  // Arriving after its header: the locked frame is damaged and the newcomer lost.
  chip.outcomes_out.clear();
  cmd({0x02, 0x03, 0xFF});
  const uint64_t t1 = t0 + 200000;
  chip.frameArrived(frame(3, -95, 5), t1);
  chip.frameArrived(frame(4, -85, 10), t1 + 21 * SYM);
  EXPECT_EQ(outcomeOf(4), OUTCOME_COLLISION);
  uint16_t irq = irqAt(t1 + 100000);
  EXPECT_EQ(irq & 0x0042, 0x0042); // RxDone with CrcErr
  EXPECT_EQ(outcomeOf(3), OUTCOME_COLLISION);
}

// Ids come from the datagrams: a repeated one is still two frames on the air
// (a hang once, when the capturing frame ended first).
TEST_F(ModemTiming, FramesSharingATxIdAreKeptApart) {
  cmd({0x82, 0xFF, 0xFF, 0xFF});
  const uint64_t t0 = 10000;
  AirFrame weak = frame(7, -95, 5, 200), strong = frame(7, -85, 10);
  chip.frameArrived(weak, t0);
  chip.frameArrived(strong, t0 + 2 * SYM);
  const uint64_t end = t0 + 2 * SYM + strong.mod.airtime_us;
  EXPECT_EQ(irqAt(end) & 0x0042, 0x0002); // the capturing frame, whole
  ASSERT_EQ(chip.outcomes_out.size(), 2u);
  EXPECT_EQ(chip.outcomes_out[0].outcome, OUTCOME_COLLISION);
  EXPECT_EQ(chip.outcomes_out[1].outcome, OUTCOME_RECEIVED);
  EXPECT_EQ(chip.nextDeadline(), t0 + weak.mod.airtime_us);
}

TEST_F(ModemTiming, OutcomesOfFramesTheReceiverCannotTake) {
  struct Case {
    const char* what;
    bool listen;
    uint32_t freq;
    uint8_t sf;
    double snr;
    uint8_t outcome;
  } cases[] = {
      {"standby", false, 869618000, 7, 5, OUTCOME_NOT_LISTENING},
      {"spreading factor", true, 869618000, 8, 5, OUTCOME_OTHER_CHANNEL},
      {"carrier a full bandwidth away", true, 869743000, 7, 5, OUTCOME_OTHER_CHANNEL},
      {"carrier 10 kHz off", true, 869628000, 7, 5, OUTCOME_RECEIVED},
      {"SNR below -7.5 dB", true, 869618000, 7, -7.75, OUTCOME_BELOW_SENSITIVITY},
  };
  uint32_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t t = 10000 + id * 200000;
    cmd({0x80, 0x00}, t);
    if (c.listen) cmd({0x82, 0xFF, 0xFF, 0xFF}, t);
    AirFrame f = frame(id, -100, c.snr);
    f.mod.freq_hz = c.freq;
    f.mod.sf = c.sf;
    chip.frameArrived(f, t);
    irqAt(t + 150000);
    EXPECT_EQ(outcomeOf(id), c.outcome);
    id++;
  }
}

TEST_F(ModemTiming, PreambleAndHeaderBitsNeedATimerOnlyWhenDio1ShowsThem) {
  struct Routing {
    const char* what;
    uint16_t dio1;
  } routings[] = {{"only RxDone on DIO1", 0x0002}, {"preamble and header on DIO1", 0x0016}};
  // Reads at the edges of each event, with and without clears before and after it.
  struct Step {
    uint64_t at; // from the frame's start
    uint16_t clear;
    uint16_t irq; // read after the clear
  };
  const uint64_t pre = 4 * SYM, header = (uint64_t)((8 + 4.25 + 8) * SYM);
  const uint64_t end = frame(0, -90, 5).mod.airtime_us;
  const struct Sequence {
    const char* what;
    std::vector<Step> steps;
  } sequences[] = {
      {"reads only", {{pre - 1, 0, 0}, {pre, 0, 0x0004}, {header, 0, 0x0014}, {end, 0, 0x0016}}},
      {"clears between reads",
       {{pre - 1, 0xFFFF, 0}, // nothing had happened yet
        {pre, 0, 0x0004},
        {pre + 1, 0x0004, 0},
        {header - 1, 0, 0},
        {header, 0, 0x0010},
        {end - 1, 0x0010, 0},
        {end, 0, 0x0002}}},
  };
  uint32_t id = 1;
  for (const Routing& r : routings) {
    for (const Sequence& seq : sequences) {
      SCOPED_TRACE(r.what);
      SCOPED_TRACE(seq.what);
      const uint64_t t0 = id * 200000;
      cmd({0x08, 0x03, 0xFF, (uint8_t)(r.dio1 >> 8), (uint8_t)r.dio1, 0x00, 0x00, 0x00, 0x00}, t0);
      cmd({0x02, 0xFF, 0xFF}, t0);
      cmd({0x82, 0xFF, 0xFF, 0xFF}, t0);
      chip.frameArrived(frame(id, -90, 5), t0);
      for (const Step& s : seq.steps) {
        SCOPED_TRACE(s.at);
        const bool routed = r.dio1 & 0x0004;
        // The chip thread sleeps until nextDeadline(): it must not pass an edge DIO1 shows.
        const uint64_t next = !routed ? end : s.at <= pre ? pre : s.at <= header ? header : end;
        EXPECT_EQ(chip.nextDeadline(), t0 + next);
        if (s.clear) cmd({0x02, (uint8_t)(s.clear >> 8), (uint8_t)s.clear}, t0 + s.at);
        EXPECT_EQ(irqAt(t0 + s.at), s.irq);
        EXPECT_EQ(chip.dio1(), (s.irq & r.dio1) != 0);
      }
      EXPECT_EQ(outcomeOf(id), OUTCOME_RECEIVED);
      id++;
    }
  }
}

TEST_F(ModemTiming, RxTimeoutStopsAtTheHeader) {
  // 100 ticks of 15.625 us: 1562 us, shorter than the frame's preamble.
  cmd({0x82, 0x00, 0x00, 100});
  EXPECT_EQ(irqAt(1000 + 1563) & 0x0200, 0x0200);
  EXPECT_EQ((cmd({0xC0, 0})[1] >> 4) & 7, 2); // back to STDBY_RC

  // 30 ms: after the header (20.7 ms into the frame), before its end (41 ms).
  struct Case {
    bool stop_on_preamble;
    uint32_t ticks;
    bool received;
  } cases[] = {{false, 1920, true}, {false, 1200, false}, {true, 1200, true}};
  uint64_t t = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ticks);
    cmd({0x80, 0x00}, t);
    cmd({0x02, 0x03, 0xFF}, t);
    cmd({0x94, (uint8_t)(c.stop_on_preamble ? 1 : 0)}, t);
    cmd({0x82, (uint8_t)(c.ticks >> 16), (uint8_t)(c.ticks >> 8), (uint8_t)c.ticks}, t);
    chip.frameArrived(frame((uint32_t)t, -90, 5), t + 100);
    uint16_t irq = irqAt(t + 60000);
    EXPECT_EQ(irq & 0x0202, c.received ? 0x0002 : 0x0200);
    t += 100000;
  }
}

} // namespace

TEST(ModemAirtime, LongestPreambleAtTheSlowestSettingSaturates) {
  // 65535 preamble symbols of 524 ms each: about 34 000 s, beyond 32 bits of µs.
  EXPECT_EQ(timeOnAirMicros(12, 7812.5, 4, true, false, true, 65535, 255), UINT32_MAX);
  EXPECT_LT(timeOnAirMicros(12, 7812.5, 4, true, false, true, 8, 255), UINT32_MAX);
}
