// The hub's link model and its control commands, in process.
#include "link_model.h"

#include <gtest/gtest.h>

#include <sstream>

using zsim::LinkModel;

namespace {

// One random stream for every lossy link a test asks about.
struct Stream : zsim::LossDraw {
  explicit Stream(uint64_t seed) : g(seed) {}
  // Returns a reference so that each draw moves the one generator on; a copy would give the same
  // draw again.
  std::mt19937_64& rng() override { return g; }
  std::mt19937_64 g;
};


// Splits at any run of whitespace, so the blank left after a ';' in a setup does no harm. An empty
// line gives no words.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  return w;
}

// The reply of a model command; "(not mine)" for one the model leaves to the hub.
std::string run(LinkModel& m, const std::string& line) {
  std::string reply;
  // command returns false for a line it does not take, and then reply is not looked at.
  return m.command(words(line), reply) ? reply : "(not mine)";
}

// The bandwidth matters to the figures only while the noise floor is thermal, the power only where
// path loss is computed.
zsim::Modulation sf7(int8_t power_dbm = 14) {
  zsim::Modulation m;
  m.freq_hz = 869618000;
  m.bw_hz = 125000;
  m.sf = 7;
  m.cr = 5;
  m.power_dbm = power_dbm;
  return m;
}

TEST(LinkModelCommands, RepliesAndRefusals) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"noise_floor -118", "ok\n"},
      {"noise_floor thermal", "ok\n"},
      {"noise_floor loud", "error: bad noise floor\n"},
      {"noise_floor", "(not mine)"},
      {"path_loss 2.9 31.2", "ok\n"},
      {"path_loss 0 31.2", "error: bad path loss\n"},
      {"station 1 0 0", "ok\n"},
      {"station -1 0 0", "error: bad station\n"},
      {"station 1 0 inf", "error: bad station\n"},
      {"default rssi -85 snr 8 loss 0.01", "ok\n"},
      {"default", "usage: default [rssi X] [snr Y] [loss P]"},
      {"default rssi", "usage: default [rssi X] [snr Y] [loss P]"},
      {"default loss 1.5", "error: bad field loss\n"},
      {"default rssi -8x", "error: bad number -8x\n"},
      {"default power 3", "error: bad field power\n"},
      {"link 1 2 rssi -90 snr 3 loss 0.5", "ok\n"},
      {"link 1 2 cut", "ok\n"},
      {"link 1 2", "usage: link A B [rssi X] [snr Y] [loss P] | cut"},
      {"link 1 2 rssi", "usage: link A B [rssi X] [snr Y] [loss P] | cut"},
      {"link 1 2 rssi loud", "error: bad number loud\n"},
      {"link 1 x rssi -90", "error: bad station id\n"},
      {"link 4294967296 2 rssi -90", "error: bad station id\n"},
      {"cut 2 1", "ok\n"},
      {"cut 2 1 3", "error: bad arguments\n"},
      {"restore 2 1", "ok\n"},
      {"loss 1 2 0.25", "ok\n"},
      {"loss 1 2 -0.1", "error: bad loss\n"},
      {"partition 1 2 | 3", "ok\n"},
      {"partition 1 2", "usage: partition A B ... | C D ... | ..."},
      {"partition 1 | x", "error: bad station id x\n"},
      {"partition off", "ok\n"},
      {"list", "(not mine)"},
      {"counters", "(not mine)"},
      {"frobnicate", "(not mine)"},
  };
  // One model takes all the lines in turn, which is fine as only the replies are compared.
  LinkModel m;
  for (const Case& c : cases) {
    std::string want = c.reply;
    // The table leaves out the "error: " and the newline around usage texts; they are put back
    // here.
    if (want.rfind("usage", 0) == 0) want = "error: " + want + "\n";
    EXPECT_EQ(run(m, c.line), want) << c.line;
  }
}

TEST(LinkModelCommands, RefusedCommandsChangeNothing) {
  LinkModel m;
  Stream rng(1);
  // Gives the refused commands something to spoil: the values checked below are these.
  ASSERT_EQ(run(m, "link 1 2 rssi -90 snr 3"), "ok\n");
  EXPECT_NE(run(m, "default rssi -70 loss 2"), "ok\n"); // the good half is not applied either
  // The RSSI is good and comes before the bad SNR, so a model that applied fields as it read them
  // would now hold -60.
  EXPECT_NE(run(m, "link 1 2 rssi -60 snr x"), "ok\n");
  // Had the groups been applied before the bad id was met, station 2 could no longer hear station
  // 1 and deliver would be false.
  EXPECT_NE(run(m, "partition 1 | 2 x"), "ok\n");
  LinkModel::Reception r = m.hear(1, 2, sf7(), rng);
  EXPECT_TRUE(r.deliver);
  EXPECT_DOUBLE_EQ(r.rssi, -90);
  EXPECT_DOUBLE_EQ(r.snr, 3);
  // This pair has no link of its own, so it shows the default: still -80, not the -70 of the
  // refused command.
  r = m.hear(3, 4, sf7(), rng);
  EXPECT_DOUBLE_EQ(r.rssi, -80);
}

// Each case sets up a fresh model with `setup` (commands separated by ';') and
// looks at a frame from station 1 at station 2.
TEST(LinkModelHear, FiguresAndVerdicts) {
  // A link with only an RSSI gets its SNR from the noise floor: -100 over -120 is 20. With only an
  // SNR of 5 the RSSI is -120 + 5 = -115. For the positions, 60 and 80 make 100 m, the loss is 40
  // + 3 * 10 * log10(100) = 100 dB, and 14 dBm arrives as -86, which is 29 above the floor of
  // -115.
  struct Case {
    const char* setup;
    int8_t power;
    bool deliver;
    uint8_t outcome;
    double rssi, snr;
  } cases[] = {
      {"", 14, true, zsim::OUTCOME_RECEIVED, -80, 10},
      {"default rssi -95 snr 2", 14, true, zsim::OUTCOME_RECEIVED, -95, 2},
      {"noise_floor -120; link 1 2 rssi -100", 14, true, zsim::OUTCOME_RECEIVED, -100, 20},
      {"noise_floor -120; link 1 2 snr 5", 14, true, zsim::OUTCOME_RECEIVED, -115, 5},
      {"link 2 1 rssi -100 snr 0", 14, true, zsim::OUTCOME_RECEIVED, -80, 10}, // the other direction
      // Log-distance loss over 100 m: 40 dB at 1 m plus 30 dB per decade.
      {"noise_floor -115; path_loss 3 40; station 1 0 0; station 2 60 80", 14, true, zsim::OUTCOME_RECEIVED,
       -86, 29},
      {"noise_floor -115; path_loss 3 40; station 1 0 0; station 2 0 0.5", 20, true, zsim::OUTCOME_RECEIVED,
       -20, 95}, // closer than 1 m counts as 1 m
      {"station 1 0 0", 14, true, zsim::OUTCOME_RECEIVED, -80, 10}, // one position is not enough
      {"station 1 0 0; station 2 5 0; link 1 2 rssi -60 snr 9", 14, true, zsim::OUTCOME_RECEIVED, -60, 9},
      {"link 1 2 cut", 14, false, zsim::OUTCOME_NO_LINK, 0, 0},
      {"cut 1 2; restore 1 2", 14, true, zsim::OUTCOME_RECEIVED, -80, 10},
      {"partition 1 | 2", 14, false, zsim::OUTCOME_NO_LINK, 0, 0},
      {"partition 1 | 3", 14, true, zsim::OUTCOME_RECEIVED, -80, 10}, // unlisted stations hear all
      {"partition 1 | 2; partition off", 14, true, zsim::OUTCOME_RECEIVED, -80, 10},
      {"link 1 2 rssi -90 snr 3 loss 1", 14, false, zsim::OUTCOME_LOSS, -90, 3},
      {"link 1 2 rssi -90 snr 3; loss 1 2 1", 14, false, zsim::OUTCOME_LOSS, -90, 3}, // figures kept
      {"default loss 1", 14, false, zsim::OUTCOME_LOSS, -80, 10},
      {"noise_floor -120; default loss 1; link 1 2 rssi -90 loss 0", 14, true, zsim::OUTCOME_RECEIVED, -90, 30},
      // SF7 demodulates down to -7.5 dB; more than 10 dB below that is not sent on.
      {"link 1 2 rssi -130 snr -17.5", 14, true, zsim::OUTCOME_RECEIVED, -130, -17.5},
      {"link 1 2 rssi -130 snr -17.6", 14, false, zsim::OUTCOME_BELOW_SENSITIVITY, -130, -17.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    LinkModel m;
    std::istringstream setup(c.setup);
    // An empty setup runs no command, so that case shows the model's own defaults.
    for (std::string line; std::getline(setup, line, ';');) ASSERT_EQ(run(m, line), "ok\n") << line;
    // The seed does not matter here: where a case sets a loss it is 0 or 1, so no verdict hangs on
    // the draw.
    Stream rng(7);
    LinkModel::Reception r = m.hear(1, 2, sf7(c.power), rng);
    EXPECT_EQ(r.deliver, c.deliver);
    EXPECT_EQ(r.outcome, c.outcome);
    // A frame without a link has no figures to compare; the zeros in those rows are only fillers.
    if (c.outcome != zsim::OUTCOME_NO_LINK) {
      EXPECT_NEAR(r.rssi, c.rssi, 1e-9);
      EXPECT_NEAR(r.snr, c.snr, 1e-9);
    }
  }
}

TEST(LinkModelHear, LossDropsAboutItsShareOfFrames) {
  LinkModel m;
  ASSERT_EQ(run(m, "loss 1 2 0.25"), "ok\n");
  Stream rng(42);
  int lost = 0;
  // The comparison adds 1 for a lost frame and 0 for any other. All draws come from the one
  // stream, since a new one for each frame would repeat the same draw.
  for (int i = 0; i < 4000; i++) lost += m.hear(1, 2, sf7(), rng).outcome == zsim::OUTCOME_LOSS;
  // A quarter of 4000 is 1000, with a standard deviation of about 27, so 120 allows more than four
  // of them.
  EXPECT_NEAR(lost, 1000, 120);
  EXPECT_EQ(m.hear(2, 1, sf7(), rng).outcome, zsim::OUTCOME_RECEIVED); // one direction only
}

TEST(LinkModelHear, NoiseFloorIsSetOrThermal) {
  LinkModel m;
  EXPECT_FALSE(m.hasNoiseFloor());
  EXPECT_NEAR(m.noiseFloor(62500), -120.0, 0.1);
  // Thermal noise grows with bandwidth: eight times 62500 Hz adds 10 * log10(8), about 9 dB, which
  // takes -120 to -111.
  EXPECT_NEAR(m.noiseFloor(500000), -111.0, 0.1);
  ASSERT_EQ(run(m, "noise_floor -105.5"), "ok\n");
  EXPECT_TRUE(m.hasNoiseFloor());
  // At this bandwidth the thermal floor was -120, so the value set replaces it rather than adding
  // to it.
  EXPECT_DOUBLE_EQ(m.noiseFloor(62500), -105.5);
  // Going back to thermal must clear the value set, not just hide it: hasNoiseFloor is false
  // again.
  ASSERT_EQ(run(m, "noise_floor thermal"), "ok\n");
  EXPECT_FALSE(m.hasNoiseFloor());
}

} // namespace
