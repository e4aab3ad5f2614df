// The hub's trace lines, byte for byte, and virtual time's order of them.
#include "hub_fakes.h"
#include "hub_trace.h"
#include "vclock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

using namespace hubtest;
using zsim::HubTrace;

namespace {

// Checks the text of the hub's trace and the moment each line reaches the file. Without a clock, a
// transmission's record waits for its receivers' reports or for its airtime plus a grace; with a
// VirtualClock, lines are held and sorted until flush closes their instants. The tests feed the
// trace directly with tx, reported, outcome and drop, call sync or flush, and read the file back,
// so an unchanged file is as much a result as a new line. The number tests hold the formatting to
// printf's.
double g_wall = 1766268000.5;
// HubTrace asks this function for the time, so a test lets time pass by adding to g_wall. Tests in
// which the wall time stands still use fixedWall instead.
double testWall() { return g_wall; }

TEST(HubTrace, RealTimeLinesAreWrittenAsTheyHappen) {
  const std::vector<uint8_t> payload{0x10, 0x20, 0x30, 0x40, 0x50};
  zsim::TxFrame f = frame(payload);
  f.mod.bw_hz = 62500;
  f.mod.sf = 8;
  f.mod.preamble = 32;
  f.mod.airtime_us = 222208;
  struct Case {
    const char* what;
    // Makes the calls under test on a trace of its own; the text they must produce stands beside
    // it.
    std::function<void(HubTrace&)> trace;
    const char* line;
  } cases[] = {
      {"transmission, with the receivers reached and a count of the others",
       [&](HubTrace& t) {
         // Each receiver is an id, then RSSI and SNR in tenths: -925 and 65 are written as -92.5
         // and 6.5, and -3 as -0.3 with its sign kept. The last argument goes out as the far
         // count.
         t.tx(12, 1, f, {{2, -925, 65}, {5, -1180, -93}, {6, -3, -1}}, 247);
         t.flush(); // written before any receiver reported
       },
       "{\"t\":1766268000.500000,\"ev\":\"tx\",\"id\":12,\"from\":1,\"freq\":869618000,\"bw\":62500,\"sf\":8,"
       "\"cr\":5,\"power\":22,\"preamble\":32,\"sync\":\"1424\",\"crc\":true,\"airtime_us\":222208,\"len\":5,"
       "\"hex\":\"1020304050\",\"near\":[[2,-92.5,6.5],[5,-118.0,-9.3],[6,-0.3,-0.1]],\"far\":247}\n"},
      {"transmission heard by none, no CRC, negative power",
       [&](HubTrace& t) {
         zsim::TxFrame g = f;
         // With no flags set the line must say crc false.
         g.mod.flags = 0;
         g.mod.power_dbm = -9;
         // The sync word is padded to four hex digits: 0x0a3 is written as 00a3.
         g.mod.sync = 0x0a3;
         t.tx(13, 1, g, {}, 0);
       },
       "{\"t\":1766268000.500000,\"ev\":\"tx\",\"id\":13,\"from\":1,\"freq\":869618000,\"bw\":62500,\"sf\":8,"
       "\"cr\":5,\"power\":-9,\"preamble\":32,\"sync\":\"00a3\",\"crc\":false,\"airtime_us\":222208,\"len\":5,"
       "\"hex\":\"1020304050\",\"near\":[],\"far\":0}\n"},
      {"format event", [](HubTrace& t) { t.format(); },
       "{\"t\":1766268000.500000,\"ev\":\"format\",\"version\":3,\"detail\":\"compact\"}\n"},
      {"format event, full detail",
       [](HubTrace& t) {
         // Detail has to be set before the format event, which names it.
         t.setFull(true);
         t.format();
       },
       "{\"t\":1766268000.500000,\"ev\":\"format\",\"version\":3,\"detail\":\"full\"}\n"},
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
  // Each case gets a new file and trace, so the full detail one case sets does not reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TraceFile file;
    HubTrace trace(fixedWall);
    trace.setFile(file.f);
    c.trace(trace);
    // Writes what is due. A record that names no receivers has nobody to wait for and comes out
    // here without a flush.
    trace.sync();
    EXPECT_EQ(file.text(), c.line);
  }
}

// printf is the reference: the texts must not change.
TEST(HubTrace, NumbersReadAsPrintfWritesThem) {
  auto printfText = [](double v, unsigned d) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", (int)d, v);
    return std::string(buf);
  };
  auto ours = [](double v, unsigned d) {
    char buf[32];
    // fixedText returns the length, and the string is built from it, so the test needs no
    // terminator in buf.
    size_t n = zsim::fixedText(v, d, buf);
    return std::string(buf, n);
  };
  // Halves that are exact (ties go to even), halves just off by the double's
  // rounding, signed zeros and small negatives, carries into the integer part.
  const double edges[] = {0.25,   -0.25,   0.75,    -0.75,   0.05,          -0.05,       0.15,       2.5,
                          -2.5,   0.0,     -0.0,    -0.04,   -0.05000001,   9.95,        -99.95,     -92.45,
                          27.55,  -118.0,  1e-300,  -1e-300, 3276.75,       -3276.75,    123456.05,  0.45,
                          1766268000.1234565, 1766268000.9999995, 1766268000.0000005, 1766268000.5, 0.0000005,
                          -0.0000005, 4503599627.3700495};
  // One digit is what the dB figures use, six what the wall time uses. At one digit 0.25 reads 0.2
  // and 0.75 reads 0.8, since an exact half goes to the even digit, and -0.04 reads -0.0 with its
  // sign.
  for (double v : edges)
    for (unsigned d : {1u, 6u}) EXPECT_EQ(ours(v, d), printfText(v, d)) << v << " to " << d;
  // The fixed seed makes a failing value come back on the next run.
  std::mt19937_64 rng(20);
  std::uniform_real_distribution<double> figure(-200, 60), wall(1.7e9, 1.8e9);
  for (int i = 0; i < 200000; i++) {
    double a = figure(rng), t = wall(rng);
    // Figures that land on hundredths: the rounding boundary itself.
    double b = std::round(a * 100) / 100;
    // An a of -92.447 gives a b of -92.45. Most such hundredths have no exact double, so the last
    // digit depends on which side of the half the stored value lies.
    ASSERT_EQ(ours(a, 1), printfText(a, 1)) << a;
    ASSERT_EQ(ours(b, 1), printfText(b, 1)) << b;
    ASSERT_EQ(ours(t, 6), printfText(t, 6)) << t;
  }
  zsim::TraceText text;
  // For -5 the integer quotient by ten is 0, which has no sign, so the minus of -0.5 has to come
  // from elsewhere. The list ends near both limits of a 16-bit integer.
  for (int tenths : {0, 5, -5, -925, 65, -32760, 32767}) {
    // The text object is reused and must be emptied, or each number would follow the one before.
    text.clear();
    EXPECT_EQ(text.tenths(tenths).str(), printfText(tenths / 10.0, 1)) << tenths;
  }
}

// By instant, then transmission (sender, id: its own line, then its
// receivers'), whatever order they were traced in.
TEST(HubTrace, VirtualTimeHoldsLinesBackAndWritesThemInAnOrderOfTheirOwn) {
  TraceFile file;
  zsim::VirtualClock clock({});
  HubTrace trace(fixedWall);
  trace.setFile(file.f);
  // The clock is set before the format event so that this line, too, carries a vt field.
  trace.setClock(&clock);
  trace.format();
  const std::string format = "{\"t\":1766268000.500000,\"vt\":0,\"ev\":\"format\",\"version\":3,"
                             "\"detail\":\"compact\"}\n";
  // Traced out of order, as datagrams arrive.
  trace.at(2000);
  // Ids 6, 5 and 4 go in backwards, so writing them in the order traced would fail.
  trace.outcome(6, 5, 3, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.outcome(5, 1, 3, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.outcome(4, 1, 3, zsim::OUTCOME_NO_LINK, 0, 0);
  // In the order a drop stands where its station would as a sender: 2 comes after sender 1 and
  // before sender 5.
  trace.drop(2);
  const std::vector<uint8_t> payload{0xAB};
  // The transmission is traced after its own receiver's outcome, yet must be written before it.
  trace.tx(6, 5, frame(payload), {}, 1);
  trace.at(1000);
  trace.outcome(3, 1, 2, zsim::OUTCOME_NO_LINK, 0, 0);
  trace.at(HubTrace::CLOCK); // the clock's own instant, 0
  trace.drop(8);
  // sync must not write held lines here: a datagram for the same or an earlier instant may still
  // come.
  trace.sync();
  EXPECT_EQ(file.text(), format) << "only the format event before an instant closes";

  // The bound is exclusive, so the lines at 2000 stay held.
  trace.flush(2000);
  const std::string early = format + "{\"t\":1766268000.500000,\"vt\":0,\"ev\":\"drop\",\"station\":8}\n"
                            "{\"t\":1766268000.500000,\"vt\":1000,\"ev\":\"rx\",\"id\":3,\"from\":1,\"to\":2,"
                            "\"outcome\":\"no_link\"}\n";
  EXPECT_EQ(file.text(), early) << "only the instants before 2000";
  trace.flush();
  std::string t = file.text();
  // rfind from position 0 can match only at the start, so this tests a prefix. The loop below
  // starts at its end and depends on it.
  ASSERT_EQ(t.rfind(early, 0), 0u) << t;
  std::vector<std::string> order;
  // Steps from line to line. The last line must end in a newline as well, since npos + 1 would
  // start again at 0.
  for (size_t at = early.size(); at < t.size(); at = t.find('\n', at) + 1) {
    size_t ev = t.find("\"ev\":", at);
    // Keeps the event and its id. A drop has no from field, and the search would run on into a
    // later line, so the nearer closing brace ends the piece.
    order.push_back(t.substr(ev, std::min(t.find(",\"from\"", ev), t.find('}', ev)) - ev));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"\"ev\":\"rx\",\"id\":4", "\"ev\":\"rx\",\"id\":5",
                                              "\"ev\":\"drop\",\"station\":2", "\"ev\":\"tx\",\"id\":6",
                                              "\"ev\":\"rx\",\"id\":6"}))
      << t;
}

// Compact detail folds what the receivers report into the record, which
// waits for them; what the record cannot say exactly gets its own line.
TEST(HubTrace, RealTimeRecordsWaitForTheirReceiversOrTheirGrace) {
  TraceFile file;
  HubTrace trace(testWall);
  trace.setFile(file.f);
  // g_wall is shared and keeps what was added to it, so the test sets its own start.
  g_wall = 1766268000.5;
  const std::vector<uint8_t> payload{0xAB};
  zsim::TxFrame f = frame(payload);
  f.mod.airtime_us = 100000;
  // Builds a record up to the hex field, the part that is the same for both transmissions; near
  // and far are added by the caller.
  auto tx = [](const char* t, int id) {
    return std::string("{\"t\":") + t + ",\"ev\":\"tx\",\"id\":" + std::to_string(id) +
           ",\"from\":1,\"freq\":869618000,\"bw\":500000,\"sf\":7,\"cr\":5,\"power\":22,\"preamble\":8,"
           "\"sync\":\"1424\",\"crc\":true,\"airtime_us\":100000,\"len\":1,\"hex\":\"ab\",";
  };
  trace.tx(4, 1, f, {{2, -925, 65}, {3, -1000, -20}, {5, -1180, -93}}, 7);
  g_wall += 0.104;
  // The figures equal those in the record, so the report folds into it as "r" with 104000, the
  // microseconds since the transmission was traced.
  trace.reported(4, 1, 2, zsim::OUTCOME_RECEIVED, -925, 65);
  trace.reported(4, 1, 3, zsim::OUTCOME_RECEIVED, -1001, -20); // figures the record does not hold
  // The drop has nothing to do with the transmission, but waits behind its record so that the
  // lines keep their order.
  trace.drop(9);
  trace.sync();
  EXPECT_EQ(file.text(), "") << "waiting for station 5";
  // The record may wait for 100 ms of airtime and 250 ms of grace; 104 ms have passed, which
  // leaves 246.
  EXPECT_EQ(trace.waitMs(), 246);
  g_wall += 0.006;
  // Station 5 is the last one missing. Station 3 counts as having reported although its figures
  // need a line of their own, so the record is complete.
  trace.reported(4, 1, 5, zsim::OUTCOME_COLLISION, -1180, -93);
  trace.sync();
  const std::string done = tx("1766268000.500000", 4) +
                           "\"near\":[[2,-92.5,6.5,\"r\",104000],[3,-100.0,-2.0],[5,-118.0,-9.3,\"c\",110000]],"
                           "\"far\":7}\n"
                           "{\"t\":1766268000.604000,\"ev\":\"rx\",\"id\":4,\"from\":1,\"to\":3,"
                           "\"outcome\":\"received\",\"rssi\":-100.1,\"snr\":-2.0}\n"
                           "{\"t\":1766268000.604000,\"ev\":\"drop\",\"station\":9}\n";
  EXPECT_EQ(file.text(), done) << "complete: the record, then the lines that waited behind it, in order";
  // -1 means that no record is waiting.
  EXPECT_EQ(trace.waitMs(), -1);

  trace.tx(5, 1, f, {{2, -925, 65}}, 0);
  // Stops one millisecond short of the end of airtime plus grace.
  g_wall += 0.1 + HubTrace::GRACE_S - 0.001;
  trace.sync();
  EXPECT_EQ(file.text(), done) << "still within its grace";
  EXPECT_EQ(trace.waitMs(), 1);
  // Now one millisecond past the grace: the next sync writes the record with station 2 still
  // without an outcome.
  g_wall += 0.002;
  trace.sync();
  trace.reported(5, 1, 2, zsim::OUTCOME_RECEIVED, -925, 65);
  // Record 4 is long written and already holds station 2's outcome, so this report cannot be
  // folded in.
  trace.reported(4, 1, 2, zsim::OUTCOME_RECEIVED, -925, 65);
  trace.sync();
  EXPECT_EQ(file.text(), done + tx("1766268000.610000", 5) +
                             "\"near\":[[2,-92.5,6.5]],\"far\":0}\n"
                             "{\"t\":1766268000.961000,\"ev\":\"rx\",\"id\":5,\"from\":1,\"to\":2,"
                             "\"outcome\":\"received\",\"rssi\":-92.5,\"snr\":6.5}\n"
                             "{\"t\":1766268000.961000,\"ev\":\"rx\",\"id\":4,\"from\":1,\"to\":2,"
                             "\"outcome\":\"received\",\"rssi\":-92.5,\"snr\":6.5}\n")
      << "late, and a second report of one receiver: lines of their own";
}

// On virtual time a record waits until its receivers reported or the clock
// passed its frame's end; a hold writes it as it stands.
TEST(HubTrace, VirtualTimeRecordsWaitUntilTheirFramesEnd) {
  TraceFile file;
  zsim::VirtualClock clock({});
  HubTrace trace(fixedWall);
  trace.setFile(file.f);
  trace.setClock(&clock);
  const std::vector<uint8_t> payload{0xAB};
  zsim::TxFrame f = frame(payload);
  // The frame lasts from 1000 to 1500, which decides below when its record may go.
  f.mod.airtime_us = 500;
  trace.at(1000);
  trace.tx(1, 7, f, {{2, -925, 65}, {3, -1000, -20}, {4, -1010, -30}}, 0);
  trace.at(1100);
  // Falls within the frame, so it is held until the record before it is written.
  trace.drop(9);
  trace.at(990); // the step that granted station 3 began before the frame: traced at the frame's start
  trace.reported(1, 7, 3, zsim::OUTCOME_COLLISION, -1000, -20);
  trace.at(1500);
  trace.reported(1, 7, 2, zsim::OUTCOME_RECEIVED, -925, 65);
  // With false the records still waiting for receivers stay held. A bound of 1500 does not pass
  // the frame's end, as lines at 1500 itself may still come.
  trace.flush(1500, false);
  EXPECT_EQ(file.text(), "") << "station 4 may still report at the frame's end";
  // The held record keeps this at its own instant, although the flush asked for 1500.
  EXPECT_EQ(trace.tracedBefore(), 1000u);
  // One past the end releases the record, with station 4 lacking an outcome, and the drop behind
  // it.
  trace.flush(1501, false);
  const std::string head = "{\"t\":1766268000.500000,\"vt\":1000,\"ev\":\"tx\",\"id\":1,\"from\":7,"
                           "\"freq\":869618000,\"bw\":500000,\"sf\":7,\"cr\":5,\"power\":22,\"preamble\":8,"
                           "\"sync\":\"1424\",\"crc\":true,\"airtime_us\":500,\"len\":1,\"hex\":\"ab\",";
  // Station 3 reported at 990, before the start, and gets offset 0 rather than a negative one.
  // Station 2 reported exactly at the end, so its "r" has no offset.
  const std::string first = head + "\"near\":[[2,-92.5,6.5,\"r\"],[3,-100.0,-2.0,\"c\",0],[4,-101.0,-3.0]],"
                                   "\"far\":0}\n"
                                   "{\"t\":1766268000.500000,\"vt\":1100,\"ev\":\"drop\",\"station\":9}\n";
  EXPECT_EQ(file.text(), first) << "at the frame's end an outcome needs no instant of its own";
  EXPECT_EQ(trace.tracedBefore(), 1501u);

  trace.at(1600);
  // The record is already written, so this outcome gets its own line at 1600.
  trace.reported(1, 7, 4, zsim::OUTCOME_BELOW_SENSITIVITY, -1010, -30);
  trace.at(2000);
  trace.tx(2, 7, f, {{2, -925, 65}}, 0);
  // Without the false this is a hold: the record is written at 2100 although its frame runs to
  // 2500.
  trace.flush(2100); // a hold
  trace.at(1900); // a line too is traced no earlier than its frame's start
  // The last argument is the frame's start. It lifts the line from 1900 to 2000, so the outcome
  // does not precede its transmission.
  trace.reported(2, 7, 2, zsim::OUTCOME_RECEIVED, -925, 65, 2000);
  trace.flush();
  std::string head2 = head;
  // Both replacements keep the length, so the positions found hold whichever search runs first.
  head2.replace(head2.find("\"vt\":1000"), 9, "\"vt\":2000").replace(head2.find("\"id\":1"), 6, "\"id\":2");
  EXPECT_EQ(file.text(), first +
                             "{\"t\":1766268000.500000,\"vt\":1600,\"ev\":\"rx\",\"id\":1,\"from\":7,\"to\":4,"
                             "\"outcome\":\"below_sensitivity\",\"rssi\":-101.0,\"snr\":-3.0}\n" +
                             head2 + "\"near\":[[2,-92.5,6.5]],\"far\":0}\n"
                             "{\"t\":1766268000.500000,\"vt\":2000,\"ev\":\"rx\",\"id\":2,\"from\":7,\"to\":2,"
                             "\"outcome\":\"received\",\"rssi\":-92.5,\"snr\":6.5}\n");
}

} // namespace
