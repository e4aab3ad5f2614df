// The receivers found through the cells against a visit of every station:
// the same RX datagrams, trace lines, counters and loss draws, over random
// layouts and the commands that change the link model between frames. Full
// detail gives the same trace plus the lines of the stations out of reach.
#include "fan_out.h"
#include "hub_fakes.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace hubtest;
using namespace zsim;

namespace {

// Sends the same frames through three fan-outs that share one registry and one link model: through
// the cells, by visiting every station, and through the cells with full detail. Each fan-out has
// its own counters, trace, outbox and delivery, and the deliveries are built with the same 77, so
// equal loss draws show as equal results. A random command between rounds changes the shared model
// or registry for all three at once. Datagrams and counters are compared after each round, the
// trace texts after the last one.
struct Way {
  HubCounters c;
  TraceFile file;
  HubTrace trace{fixedWall};
  FakeOutbox out;
  RealTimeDelivery delivery{out, 77};
  // Members are built in the order declared, so trace and c exist when air is made from them, as
  // out does for delivery.
  FanOut air;
  Way(const StationRegistry& reg, const LinkModel& model, bool cells, bool full) : air(reg, model, trace, c) {
    trace.setFile(file.f);
    trace.setFull(full);
    air.useCells(cells);
  }
};

// Reduces a full-detail trace to what compact detail writes. getline strips the newline and each
// kept line gets it back, so the result can be compared byte for byte.
std::string withoutFarLines(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (l.find("\"outcome\":\"no_link\"") == std::string::npos &&
        l.find("\"outcome\":\"below_sensitivity\"") == std::string::npos)
      out += l + "\n";
  return out;
}

struct Layout {
  const char* what;
  double spread_m;   // stations placed uniformly over a square this wide
  double outlier_m;  // one station this far out to the east, another to the west (0: none)
  int unplaced_pct;  // stations without a position
};

TEST(HubReceiverCells, FindTheSameReceiversAsVisitingEveryStation) {
  // In the 1e308 layout the two outliers are 2e308 apart, beyond the largest double (about
  // 1.8e308), so a difference of their coordinates becomes infinite.
  const Layout layouts[] = {
      {"a city", 20000, 0, 10},
      {"everyone on one spot", 0, 0, 0},
      {"a city and two stations far out", 8000, 1e7, 5},
      {"a city and two stations further apart than a double holds", 8000, 1e308, 5},
      {"a wide plain", 400000, 0, 30},
  };
  for (const Layout& lay : layouts) {
    SCOPED_TRACE(lay.what);
    // The name seeds the layout, so a failing round comes back on the next run with the same
    // standard library; std::hash may differ in another.
    std::mt19937_64 rng(std::hash<std::string>{}(lay.what));
    // Yields 0 to n - 1; n must not be 0.
    auto pick = [&](uint64_t n) { return rng() % n; };
    HubCounters rc;
    StationRegistry reg{rc};
    LinkModel model;
    // The ASSERT leaves only this lambda: a refused command fails the test, but the rounds go on.
    auto command = [&](const std::string& line) { ASSERT_EQ(modelCommand(model, line), "ok\n") << line; };
    auto place = [&](uint32_t id) {
      std::ostringstream s;
      // A draw of 250000 with a spread of 20000 gives 5000 m. Both ends of the square can be
      // drawn.
      s << "station " << id << " " << (double)pick(1000001) / 1e6 * lay.spread_m << " "
        << (double)pick(1000001) / 1e6 * lay.spread_m;
      command(s.str());
    };
    const uint32_t N = 300;
    for (uint32_t id = 1; id <= N; id++) {
      // With 10 percent unplaced, draws 0 to 9 leave the station without a position. It is still
      // registered below.
      if (pick(100) >= (uint64_t)lay.unplaced_pct) place(id);
      reg.hello(id, addrOf(id), 0);
    }
    if (lay.outlier_m > 0) {
      // This replaces the position the loop may have given stations 7 and 8. to_string writes all
      // digits, without an exponent.
      command("station 7 " + std::to_string(lay.outlier_m) + " 3");
      command("station 8 -" + std::to_string(lay.outlier_m) + " 3");
    }
    Way cells(reg, model, true, false), all(reg, model, false, false), full(reg, model, true, true);
    const std::vector<uint8_t> payload{9, 8, 7};
    for (int round = 0; round < 40; round++) {
      SCOPED_TRACE(round);
      // What may change between frames.
      switch (pick(12)) {
      case 0: place((uint32_t)pick(N) + 1); break;
      // The exponent runs from 2.0 to 3.9, the loss at 1 m from 20 to 49 dB.
      case 1: command("path_loss " + std::to_string(2.0 + (double)pick(20) / 10) + " " + std::to_string(20 + pick(30))); break;
      case 2: command(pick(2) ? "noise_floor thermal" : "noise_floor " + std::to_string(-125 + (int)pick(30))); break;
      case 3: command("link " + std::to_string(pick(N) + 1) + " " + std::to_string(pick(N) + 1) + " rssi -95 snr 3"); break;
      case 4: command("link " + std::to_string(pick(N) + 1) + " " + std::to_string(pick(N) + 1) + " snr -30 loss 0.5"); break;
      case 5: command("cut " + std::to_string(pick(N) + 1) + " " + std::to_string(pick(N) + 1)); break;
      case 6: {
        std::string p = "partition";
        // The bar goes in before station 150, so the groups are 1 to 149 and 150 to 300.
        for (uint32_t id = 1; id <= N; id++) p += (id == N / 2 ? " | " : " ") + std::to_string(id);
        command(pick(2) ? p : "partition off");
        break;
      }
      case 7: reg.forget((uint32_t)pick(N) + 1); break;
      // The id may be known or forgotten by now, and it shares station 1's address.
      case 8: reg.hello((uint32_t)pick(N) + 1, addrOf(1), 0); break;
      case 9: command(pick(3) ? "default loss 0" : "default loss 0.2"); break;
      case 10: command("loss " + std::to_string(pick(N) + 1) + " " + std::to_string(pick(N) + 1) + " 0.7"); break;
      // A draw of 11 leaves everything as the last round had it.
      default: break;
      }
      for (int k = 0; k < 8; k++) {
        TxFrame f = frame(payload, (uint32_t)(round * 8 + k));
        // Spreading factor 5 to 12, bandwidth 62.5 to 500 kHz and power -9 to 22 dBm move the edge
        // of reach from frame to frame.
        f.mod.sf = (uint8_t)(5 + pick(8));
        f.mod.bw_hz = 62500u << pick(4);
        f.mod.power_dbm = (int8_t)(-9 + (int)pick(32));
        uint32_t sender = (uint32_t)pick(N) + 1;
        // All random picks are made before this loop, so the three ways get the identical frame.
        for (Way* w : {&cells, &all, &full}) w->air.air(sender, f, 0, w->delivery);
      }
      ASSERT_EQ(cells.out.sent.size(), all.out.sent.size());
      for (size_t i = 0; i < all.out.sent.size(); i++) {
        ASSERT_EQ(cells.out.sent[i].bytes, all.out.sent[i].bytes) << i;
        ASSERT_EQ(cells.out.sent[i].port(), all.out.sent[i].port()) << i;
        ASSERT_EQ(full.out.sent[i].bytes, all.out.sent[i].bytes) << i;
      }
      // Datagrams are compared round by round, while the counters keep adding up over the layout.
      for (Way* w : {&cells, &all, &full}) w->out.sent.clear();
      for (int o = 0; o < OUTCOME_COUNT; o++) {
        ASSERT_EQ(cells.c.outcome[o], all.c.outcome[o]) << outcomeName((uint8_t)o);
        ASSERT_EQ(full.c.outcome[o], all.c.outcome[o]) << outcomeName((uint8_t)o);
      }
      ASSERT_EQ(cells.c.deliveries, all.c.deliveries);
    }
    for (Way* w : {&cells, &all, &full}) w->trace.flush(); // the records no receiver answers
    std::string compact = cells.file.text();
    EXPECT_EQ(compact, all.file.text());
    EXPECT_EQ(withoutFarLines(full.file.text()), compact);
    // Without deliveries the comparisons above would hold for empty output too.
    EXPECT_GT(all.c.deliveries, 0u);
    // On one spot, distance puts nobody out of reach, so the count is required only where stations
    // are spread out.
    if (lay.spread_m > 0) {
      EXPECT_GT(all.c.outcome[OUTCOME_BELOW_SENSITIVITY], 0u);
    }
  }
}

} // namespace
