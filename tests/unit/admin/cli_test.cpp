// The command interpreter: command words and their replies, and the "get"
// and "set" configuration keys, against a node stand-in of the tests' own.
#include <gtest/gtest.h>

#include <Utils.h>

#include "AdminFixture.h"

using namespace admin_test;

namespace {

// A timestamp of 0 stands for the local console, any other for a remote sender. This one is
// 13:56:40, behind the test node's clock at 14:05.
const uint32_t REMOTE = 1751551000; // a remote administrator's timestamp

std::string hexOf(const uint8_t* b, size_t n) {
  std::vector<char> buf(n * 2 + 1);
  mesh::Utils::toHex(buf.data(), b, n);
  return buf.data();
}

} // namespace

// Some command words match by prefix, so "clockwork" reads the clock and "advert.zerohopx" ends up
// as a plain advert. Others, such as "erase", must match exactly, and even a trailing space makes
// them unknown. Where one word begins with another, as "advert.zerohop" does with "advert", the
// longer one has to be recognised first.
TEST(AdminCLI, CommandsAndTheirReplies) {
  const std::string hex63(63, 'a');
  const struct {
    std::string line;
    // "erase", "log" on its own and "stats-core" work only when this is 0. For "clock sync" it is
    // also the time to set, and must be later than the node's clock: 1751551500 is refused,
    // 1751551600 accepted.
    uint32_t ts;
    const char* reply;
  } rows[] = {
      {"poweroff", 0, ""},
      {"shutdown now", REMOTE, ""},
      {"reboot", 0, ""},
      {"advert.zerohop", 0, "OK - zerohop advert sent"},
      {"advert.zerohop now", REMOTE, "OK - zerohop advert sent"},
      {"advert.zerohopx", 0, "OK - Advert sent"},
      {"advert", 0, "OK - Advert sent"},
      {"clock", 0, "14:05 - 3/7/2025 UTC"},
      {"clockwork", 0, "14:05 - 3/7/2025 UTC"},
      {"clock sync", 0, "ERR: clock cannot go backwards"},
      {"clock sync", 1751551500, "ERR: clock cannot go backwards"},
      {"clock sync", 1751551600, "OK - clock set: 14:06 - 3/7/2025 UTC"},
      {"time 0", 0, "(ERR: clock cannot go backwards)"},
      {"time 12abc", 0, "(ERR: clock cannot go backwards)"},
      {"time 1751555100", 0, "OK - clock set: 15:05 - 3/7/2025 UTC"},
      {"time", 0, "Unknown command"}, // the word needs its space
      {"start ota", 0, "Error"},
      {"neighbors", 0, "neighbours!"},
      {"neighbor.remove " + hex63, 0, "ERR: bad pubkey"},
      {"neighbor.remove 010203040", 0, "ERR: bad pubkey"},
      {"neighbor.remove " + std::string(66, 'b'), 0, "ERR: bad pubkey"},
      {"neighbor.remove a1b2c3d4", 0, "OK"},
      {"tempradio 869.5,125,9,5,0", 0, "Error, invalid params"},
      {"tempradio 869.5,7,9,5,10", 0, "OK - temp params for 10 mins"},
      {"tempradio 869.5,6.9,9,5,10", 0, "Error, invalid params"},
      {"tempradio 2500,500,12,8,1", 0, "OK - temp params for 1 mins"},
      {"tempradio 149.9,125,9,5,10", 0, "Error, invalid params"},
      {"tempradio 869.5,125,13,5,10", 0, "Error, invalid params"},
      {"tempradio 869.5,125,9,4,10", 0, "Error, invalid params"},
      {"tempradio 869.5,125", 0, "Error, invalid params"},
      {"password secret123", 0, "password now: secret123"},
      {"password 0123456789abcdefXYZ", REMOTE, "password now: 0123456789abcde"},
      {"password ", 0, "password now: "},
      {"clear stats", 0, "(OK - stats reset)"},
      {"erase", 0, "File system erase: OK"},
      {"erase ", 0, "Unknown command"},
      {"erase", REMOTE, "Unknown command"},
      {"ver", 0, "v1.17.1 (Build: 14 Aug 2026)"},
      {"board", REMOTE, "Test Board"},
      {"sensor get x", 0, "> null"},
      {"sensor set x 1", 0, "can't find custom var"},
      {"sensor list", 0, "no custom var"},
      {"powersaving on", 0, "Board not supported"},
      {"powersaving off", 0, "off"},
      {"powersaving", 0, "off"},
      {"log start", REMOTE, "   logging on"},
      {"log stop", 0, "   logging off"},
      {"log erase", 0, "   log erased"},
      {"log", 0, "   EOF"},
      {"logfile please", 0, "   EOF"},
      {"log", REMOTE, "Unknown command"},
      {"stats-core", 0, "core stats"},
      {"stats-core ", 0, "core stats"},
      {"stats-corex", 0, "Unknown command"},
      {"stats-core", REMOTE, "Unknown command"},
      {"stats-radio", 0, "radio stats"},
      {"stats-packets", 0, "packet stats"},
      {"region", 0, "*^ F\n"},
      {"hello", 0, "Unknown command"},
      {"", 0, "Unknown command"},
  };
  for (const auto& r : rows) {
    // A fresh node for each row keeps a changed clock, password or radio setting from reaching
    // later rows, so rows can be added or moved freely.
    TestNode node;
    EXPECT_EQ(node.run(r.line, r.ts), r.reply) << "'" << r.line << "' from " << r.ts;
  }
}

// Here one node lives through the whole test and its counters add up, so a command inserted in the
// middle can shift later expectations.
TEST(AdminCLI, CommandsReachTheNodeAndTheBoard) {
  TestNode node;
  node.run("advert.zerohop");
  EXPECT_EQ(node.advert_delay, 1500);
  EXPECT_FALSE(node.advert_flood);
  node.run("advert");
  EXPECT_TRUE(node.advert_flood);
  EXPECT_EQ(node.adverts, 2);

  node.run("clock sync", 1751551600);
  EXPECT_EQ(node.clock.now, 1751551601u);
  node.run("clkreboot");
  // "clkreboot" sets the clock to a fixed earlier time, a step back that "clock sync" and "time"
  // refuse. It also restarts the board, which accounts for one of the two reboots counted below.
  EXPECT_EQ(node.clock.now, 1715770351u);
  node.run("reboot");
  node.run("poweroff");
  EXPECT_EQ(node.board.reboots, 2);
  EXPECT_EQ(node.board.poweroffs, 1);

  // Upper and lower case digits both work, and a prefix is enough: the node receives just the four
  // bytes typed.
  node.run("neighbor.remove a1B2c3d4");
  EXPECT_EQ(node.removed, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));

  // The five values go to the node as a temporary change. The stored frequency must stay as it
  // was, so that the normal settings are still there when the ten minutes are over.
  node.run("tempradio 869.5,7,9,5,10");
  EXPECT_FLOAT_EQ(node.temp_freq, 869.5f);
  EXPECT_FLOAT_EQ(node.temp_bw, 7.0f);
  EXPECT_EQ(node.temp_sf, 9);
  EXPECT_EQ(node.temp_cr, 5);
  EXPECT_EQ(node.temp_mins, 10);
  EXPECT_FLOAT_EQ(node.prefs.freq, 869.618f); // preferences untouched

  node.format_ok = false;
  EXPECT_EQ(node.run("erase"), "File system erase: Err");
  node.run("log start");
  EXPECT_TRUE(node.logging);
  node.run("clear stats");
  EXPECT_TRUE(node.stats_cleared);

  // Only switching on needs support from the board. The plain query reports the stored flag, and
  // "off" clears it on this unsupported board too.
  node.prefs.powersaving_enabled = 1;
  EXPECT_EQ(node.run("powersaving on"), "Board not supported");
  EXPECT_EQ(node.run("powersaving"), "on");
  EXPECT_EQ(node.run("powersaving off"), "off");
  EXPECT_EQ(node.prefs.powersaving_enabled, 0);
}

// "set radio" and "tempradio" take the same four values with the same bounds.
TEST(AdminCLI, RadioParametersHaveOneRangeForBothCommands) {
  // Both ends of each range are allowed: 150 to 2500, 7 to 500, 5 to 12 and 5 to 8. Take care with
  // "nan" when changing the check: comparisons of NaN with a limit are false, so testing for
  // "below the minimum or above the maximum" would let it through, while requiring the value to
  // lie within both limits refuses it. Text after a number is ignored, hence "5junk" counts as 5.
  const struct {
    const char* params;
    bool ok;
  } rows[] = {
      {"150,125,9,5", true},         {"149.99,125,9,5", false}, {"2500,125,9,5", true},
      {"2500.01,125,9,5", false},    {"869.5,7,9,5", true},     {"869.5,6.99,9,5", false},
      {"869.5,500,9,5", true},       {"869.5,500.01,9,5", false}, {"869.5,125,5,5", true},
      {"869.5,125,4,5", false},      {"869.5,125,12,8", true},  {"869.5,125,13,5", false},
      {"869.5,125,9,9", false},      {"869.5,125,9,4", false},  {"869.5,125,261,5", true}, // sf 261 is 5 in a byte
      {"869.5,125,9", false},        {"", false},               {"nan,125,9,5", false},
      {"869.5,125,9,5junk", true},   {"869.5 ,125,9,5", true},
  };
  for (const auto& r : rows) {
    TestNode node;
    EXPECT_EQ(node.run(std::string("set radio ") + r.params),
              r.ok ? "OK - reboot to apply" : "Error, invalid radio params")
        << r.params;
    // The minutes follow as a fifth value. In the row that is one value short, "869.5,125,9", the
    // 3 lands in fourth place, where it is below the minimum of 5, so the command is still
    // refused.
    EXPECT_EQ(node.run(std::string("tempradio ") + r.params + ",3"),
              r.ok ? "OK - temp params for 3 mins" : "Error, invalid params")
        << r.params;
    EXPECT_EQ(node.temp_calls, r.ok ? 1 : 0) << r.params;
  }
}

TEST(AdminCLI, PasswordIsCutStoredAndSaved) {
  TestNode node;
  node.run("password 0123456789abcdefXYZ");
  EXPECT_STREQ(node.prefs.password, "0123456789abcde");
  EXPECT_EQ(node.saves, 1);
  // The search text includes both quotes, which shows that nothing follows the fifteenth character
  // in the file either.
  EXPECT_NE(node.root.read("/prefs.json").find("pass:\"0123456789abcde\""), std::string::npos);
}

TEST(AdminCLI, SensorSettingsAndListPaging) {
  TestNode node;
  node.sensors.setCount(20);
  EXPECT_EQ(node.run("sensor get setting7"), "> 7");
  EXPECT_EQ(node.run("sensor get nothing"), "> null");
  EXPECT_EQ(node.run("sensor set setting3 42 ignored"), "ok");
  EXPECT_EQ(node.sensors.values[3], "42");
  EXPECT_EQ(node.run("sensor set setting4"), "ok");
  EXPECT_EQ(node.sensors.values[4], "null");

  std::string page = node.run("sensor list");
  ASSERT_EQ(page.rfind("20 vars\nsetting0=0\n", 0), 0u) << page;
  size_t at = page.find("... next:");
  ASSERT_NE(at, std::string::npos) << page;
  // The marker is 9 characters long, so this reads the number behind it, the index of the first
  // setting not shown.
  int next = atoi(page.c_str() + at + 9);
  EXPECT_GT(next, 5);
  EXPECT_LE(page.size(), 159u);
  // The page must hold entry next - 1 but not entry next, so that following the marker neither
  // skips nor repeats a setting. The "=" keeps "setting1" from matching "setting10".
  EXPECT_NE(page.find("setting" + std::to_string(next - 1) + "="), std::string::npos);
  EXPECT_EQ(page.find("setting" + std::to_string(next) + "="), std::string::npos);

  std::string rest = node.run("sensor list " + std::to_string(next));
  EXPECT_EQ(rest.rfind("20 vars\nsetting" + std::to_string(next) + "=", 0), 0u) << rest;
  std::string last = node.run("sensor list 19");
  EXPECT_EQ(last, "20 vars\nsetting19=19"); // the final line end is dropped
  EXPECT_EQ(node.run("sensor list 20"), "no custom var");

  // One value alone is now longer than a whole reply, so paging cannot help and the text is cut.
  node.sensors.setCount(2, std::string(300, 'v'));
  EXPECT_EQ(node.run("sensor list").size(), 159u); // cut at the reply bound
  EXPECT_EQ(node.run("sensor get setting1").size(), 159u);
}

// Text that is too long is cut, not refused: owner.info keeps 119 of 200 characters and name 31 of
// 40, both answered with "OK". With "> " in front, the 119 come back as 121. An error that quotes
// the key is held to 159 as well.
TEST(AdminCLI, RepliesStayWithinTheBound) {
  TestNode node;
  const std::string longKey(300, 'k');
  EXPECT_EQ(node.run("get " + longKey).size(), 159u);
  EXPECT_EQ(node.run("set " + longKey + " 1").size(), 159u);
  EXPECT_EQ(node.run("set owner.info " + std::string(200, 'o')), "OK");
  EXPECT_EQ(strlen(node.prefs.owner_info), 119u);
  EXPECT_EQ(node.run("get owner.info").size(), 121u);
  EXPECT_EQ(node.run("set name " + std::string(40, 'n')), "OK");
  EXPECT_EQ(strlen(node.prefs.node_name), 31u);
}

// Some rows set one key and read another. The duty cycle is 100 / (af + 1), so a duty cycle of 25
// stores af 3, and af 2 reads back as 33.3. Words are not treated alike: for "cad", "yes" means
// off, while for "repeat", "no" means on.
TEST(AdminCLI, ConfigurationKeys) {
  // each row runs on a fresh node: the "set" line, its reply, whether the
  // preferences were saved, then a "get" line and its reply
  const struct {
    // An empty string skips this step, and the row reads a default. Two limits to keep in mind:
    // advert.interval is stored in steps of two minutes, so 61 reads back as 60; and flood.max
    // refuses 300 although its low byte, 44, would be in range, so the check must see the full
    // number.
    std::string set;
    // Used for both lines of the row. "freq" can be set only with 0, and "prv.key" is not shown to
    // a remote sender; both then answer as if the key did not exist. "tx" can be set from either
    // side.
    uint32_t ts;
    const char* set_reply;
    // Checked apart from the reply because the two can differ: "set radio.rxgain off" answers with
    // an error here, yet the preferences are saved.
    bool saved;
    const char* get;
    // "869.6179809" is 869.618 as a float holds it. Values that binary can hold exactly, such as
    // 915.25, come back as typed.
    const char* get_reply;
  } rows[] = {
      {"", 0, "", false, "get dutycycle", "> 50.0%"},
      {"set dutycycle 50", 0, "OK - 50.0%", true, "get af", "> 1.0"},
      {"set dutycycle 25", 0, "OK - 25.0%", true, "get af", "> 3.0"},
      {"set dutycycle 33", 0, "OK - 33.0%", true, "get dutycycle", "> 33.0%"},
      {"set dutycycle 0.5", 0, "ERROR: dutycycle must be 1-100", false, "get af", "> 1.0"},
      {"set dutycycle 101", 0, "ERROR: dutycycle must be 1-100", false, "get dutycycle", "> 50.0%"},
      {"set af 2", 0, "OK", true, "get dutycycle", "> 33.3%"},
      {"set dutycycle 1", 0, "OK - 1.0%", true, "get af", "> 99.0"},
      // any number is stored; the duty cycle shown is the one the budget applies
      {"set af nan", 0, "OK", true, "get dutycycle", "> 100.0%"},
      {"set af -1", 0, "OK", true, "get dutycycle", "> 100.0%"},
      {"set af 1e30", 0, "OK", true, "get dutycycle", "> 1.0%"},
      {"set int.thresh 14", 0, "OK", true, "get int.thresh", "> 14"},
      {"set cad on", 0, "OK", true, "get cad", "> on"},
      {"set cad yes", 0, "OK", true, "get cad", "> off"},
      {"set agc.reset.interval 10", 0, "OK - interval rounded to 8", true, "get agc.reset.interval", "> 8"},
      {"set multi.acks 1", 0, "OK", true, "get multi.acks", "> 1"},
      {"set allow.read.only on", 0, "OK", true, "get allow.read.only", "> on"},
      {"set flood.advert.interval 2", 0, "Error: interval range is 3-168 hours", false, "get flood.advert.interval", "> 47"},
      {"set flood.advert.interval 169", 0, "Error: interval range is 3-168 hours", false, "get flood.advert.interval", "> 47"},
      {"set flood.advert.interval 0", 0, "OK", true, "get flood.advert.interval", "> 0"},
      {"set flood.advert.interval 3", 0, "OK", true, "get flood.advert.interval", "> 3"},
      {"set advert.interval 30", 0, "Error: interval range is 60-240 minutes", false, "get advert.interval", "> 2"},
      {"set advert.interval 241", 0, "Error: interval range is 60-240 minutes", false, "get advert.interval", "> 2"},
      {"set advert.interval 0", 0, "OK", true, "get advert.interval", "> 0"},
      {"set advert.interval 61", 0, "OK", true, "get advert.interval", "> 60"},
      {"set advert.interval 240", 0, "OK", true, "get advert.interval", "> 240"},
      {"set guest.password hello", 0, "OK", true, "get guest.password", "> hello"},
      {"set name Hill Top", 0, "OK", true, "get name", "> Hill Top"},
      {"set name ", 0, "OK", true, "get name", "> "},
      {"set name a,b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a[b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a]b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a\\b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a:b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a?b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set name a*b", 0, "Error, bad chars", false, "get name", "> Repeater"},
      {"set repeat off", 0, "OK - repeat is now OFF", true, "get repeat", "> off"},
      {"set repeat no", 0, "OK - repeat is now ON", true, "get repeat", "> on"},
      {"set radio.rxgain off", 0, "Error: unsupported", true, "get radio.rxgain", "> off"},
      {"", 0, "", false, "get radio.fem.rxgain", "Error: unsupported"},
      {"set radio.fem.txgain on", 0, "Error: unsupported", false, "get radio.fem.txgain", "Error: unsupported"},
      {"", 0, "", false, "get radio", "> 869.6179809,62.5,8,5"},
      {"", 0, "", false, "get radio.something", "> 869.6179809,62.5,8,5"},
      {"set radio 915.5,250,10,6", 0, "OK - reboot to apply", true, "get radio", "> 915.5,250,10,6"},
      {"set radio 868,7.8,12,8", 0, "OK - reboot to apply", true, "get radio", "> 868.0,7.8,12,8"},
      {"set radio 100,250,10,6", 0, "Error, invalid radio params", false, "get radio", "> 869.6179809,62.5,8,5"},
      {"set radio 915,6,10,6", 0, "Error, invalid radio params", false, "get freq", "> 869.6179809"},
      {"set radio 915,250", 0, "Error, invalid radio params", false, "get freq", "> 869.6179809"},
      {"set lat 51.5", 0, "OK", true, "get lat", "> 51.5"},
      {"set lon -0.25", 0, "OK", true, "get lon", "> -0.25"},
      {"set rxdelay 21", 0, "Error, must be 0-20", false, "get rxdelay", "> 0.0"},
      {"set rxdelay 3.5", 0, "OK", true, "get rxdelay", "> 3.5"},
      {"set txdelay 2.5", 0, "Error, must be 0-2", false, "get txdelay", "> 0.5"},
      {"set txdelay 1", 0, "OK", true, "get txdelay", "> 1.0"},
      {"set direct.txdelay 1.25", 0, "OK", true, "get direct.txdelay", "> 1.25"},
      {"set direct.txdelay -1", 0, "Error, must be 0-2", false, "get direct.txdelay", "> 0.3"},
      {"set flood.max 65", 0, "Error, max 64", false, "get flood.max", "> 64"},
      {"set flood.max 300", 0, "Error, max 64", false, "get flood.max", "> 64"},
      {"set flood.max -1", 0, "Error, max 64", false, "get flood.max", "> 64"},
      {"set flood.max 0", 0, "OK", true, "get flood.max", "> 0"},
      {"set flood.max 64", 0, "OK", true, "get flood.max", "> 64"},
      {"set flood.max.unscoped 10", 0, "OK", true, "get flood.max.unscoped", "> 10"},
      {"set flood.max.advert 3", 0, "OK", true, "get flood.max.advert", "> 3"},
      {"set owner.info line one|line two", 0, "OK", true, "get owner.info", "> line one|line two"},
      {"set path.hash.mode 3", 0, "Error, must be 0,1, or 2", false, "get path.hash.mode", "> 0"},
      {"set path.hash.mode 2", 0, "OK", true, "get path.hash.mode", "> 2"},
      {"set loop.detect minimal", 0, "OK", true, "get loop.detect", "> minimal"},
      {"set loop.detect moderately", 0, "OK", true, "get loop.detect", "> moderate"},
      {"set loop.detect strict", 0, "OK", true, "get loop.detect", "> strict"},
      {"set loop.detect bogus", 0, "Error, must be: off, minimal, moderate, or strict", false, "get loop.detect", "> off"},
      {"set tx 17", 0, "OK", true, "get tx", "> 17"},
      {"set tx -9", REMOTE, "OK", true, "get tx extra", "> -9"},
      {"", 0, "", false, "get txpower", "??: txpower"},
      {"set freq 915.25", 0, "OK - reboot to apply", true, "get freq", "> 915.25"},
      {"set freq 915.25", REMOTE, "unknown config: freq 915.25", false, "get freq", "> 869.6179809"},
      {"set adc.multiplier 1.5", 0, "Error: unsupported", false, "get adc.multiplier", "Error: unsupported"},
      {"set bogus 1", 0, "unknown config: bogus 1", false, "get bogus", "??: bogus"},
      {"", 0, "", false, "get role", "> repeater"},
      {"", 0, "", false, "get bridge.type", "> none"},
      {"", 0, "", false, "get bootloader.ver", "Error: unsupported"},
      {"", 0, "", false, "get pwrmgt.support", "> unsupported"},
      {"", 0, "", false, "get pwrmgt.source", "ERROR: Power management not supported"},
      {"", 0, "", false, "get pwrmgt.bootreason", "> Reset: Not available; Shutdown: Not available"},
      {"", 0, "", false, "get pwrmgt.bootmv", "ERROR: Power management not supported"},
      {"", 0, "", false, "get extra.sf", "No extra SF configured"},
      {"", REMOTE, "", false, "get prv.key", "??: prv.key"},
  };
  for (const auto& r : rows) {
    TestNode node;
    if (!r.set.empty()) {
      EXPECT_EQ(node.run(r.set, r.ts), r.set_reply) << r.set;
      EXPECT_EQ(node.saves > 0, r.saved) << r.set;
    }
    EXPECT_EQ(node.run(r.get, r.ts), r.get_reply) << r.set << " / " << r.get;
  }
}

TEST(AdminCLI, KeysThatReachTheNode) {
  TestNode node;
  // A command is a single line, so "|" stands for a line break: it is stored as one, and "get"
  // turns it back into "|".
  node.run("set owner.info a|b");
  EXPECT_STREQ(node.prefs.owner_info, "a\nb");
  node.run("set tx 17");
  EXPECT_EQ(node.tx_power, 17);
  node.run("set flood.advert.interval 5");
  EXPECT_EQ(node.flood_timer_updates, 1);
  node.run("set advert.interval 90");
  EXPECT_EQ(node.advert_timer_updates, 1);
  EXPECT_EQ(node.prefs.advert_interval, 45);
  node.rx_gain_ok = true;
  EXPECT_EQ(node.run("set radio.rxgain on"), "OK");
  EXPECT_EQ(node.prefs.rx_boosted_gain, 1);

  // "set radio" saves without switching off short advert intervals
  node.prefs.advert_interval = 1;
  node.run("set radio 915,125,9,5");
  EXPECT_EQ(node.prefs.advert_interval, 1);
  // The save after "set af" does switch them off: a stored 1 means 2 minutes, below the 60 minute
  // minimum, and becomes 0.
  node.run("set af 1");
  EXPECT_EQ(node.prefs.advert_interval, 0);

  node.prefs.extra_sf[0] = 7;
  node.prefs.extra_sf[1] = 9;
  EXPECT_EQ(node.run("get extra.sf"), "7,9");
  // The reply lists three entries at most, so the 11 in the fourth place is not shown.
  node.prefs.extra_sf[2] = 10;
  node.prefs.extra_sf[3] = 11;
  EXPECT_EQ(node.run("get extra.sf"), "7,9,10");
}

TEST(AdminCLI, FrontEndAmplifierAndBatteryMultiplier) {
  TestNode node;
  node.board.fem_control = true;
  EXPECT_EQ(node.run("get radio.fem.rxgain"), "> off");
  EXPECT_EQ(node.run("set radio.fem.rxgain on"), "OK - LoRa FEM RX gain on");
  EXPECT_EQ(node.run("get radio.fem.rxgain"), "> on");
  EXPECT_EQ(node.run("set radio.fem.txgain off"), "OK - LoRa FEM TX gain off");
  EXPECT_EQ(node.prefs.radio_fem_txgain, 0);
  EXPECT_EQ(node.run("set radio.fem.txgain maybe"), "Error: state must be on or off");
  // From here the board fails to apply a change, and the preference must keep its old value in
  // both directions: 0 after the failed "on", 1 after the failed "off". Otherwise the stored state
  // would no longer match the hardware.
  node.board.fem_apply = false;
  node.prefs.radio_fem_txgain = 0;
  EXPECT_EQ(node.run("set radio.fem.txgain on"), "Error: failed to apply LoRa FEM TX gain");
  EXPECT_EQ(node.prefs.radio_fem_txgain, 0);
  EXPECT_EQ(node.run("set radio.fem.rxgain off"), "Error: failed to apply LoRa FEM RX gain");
  EXPECT_EQ(node.prefs.radio_fem_rxgain, 1);

  node.board.adc_supported = true;
  EXPECT_EQ(node.run("set adc.multiplier 1.5"), "OK - multiplier set to 1.500");
  EXPECT_FLOAT_EQ(node.prefs.adc_multiplier, 1.5f);
  EXPECT_EQ(node.run("get adc.multiplier"), "> 1.500");
  // Zero is accepted and stored as 0, which selects the board's own multiplier. The 2 sent later,
  // without board support, is refused and the preference still reads 0.
  EXPECT_EQ(node.run("set adc.multiplier 0"), "OK - using default board multiplier");
  node.board.adc_supported = false;
  EXPECT_EQ(node.run("set adc.multiplier 2"), "Error: unsupported");
  EXPECT_FLOAT_EQ(node.prefs.adc_multiplier, 0.0f);
}

TEST(AdminCLI, PrivateAndPublicKeys) {
  TestNode node;
  EXPECT_EQ(node.run("get public.key"), "> " + hexOf(node.self.pub_key, 32));
  EXPECT_EQ(node.run("get prv.key"), "> " + hexOf(node.self.prv_key, 64));

  FixedRNG rng(200);
  mesh::LocalIdentity other(&rng);
  // Not all 64-byte values are accepted as private keys. Checking this one first keeps an unlucky
  // seed from looking like a failure of "set prv.key".
  ASSERT_TRUE(mesh::LocalIdentity::validatePrivateKey(other.prv_key));
  const std::string prv = hexOf(other.prv_key, 64);
  // One digit short, one too many, and the right length with a value that is refused as a key.
  // None of them may lead to an identity save.
  EXPECT_EQ(node.run("set prv.key " + prv.substr(0, 127)), "Error, bad key");
  EXPECT_EQ(node.run("set prv.key " + prv + "0"), "Error, bad key");
  EXPECT_EQ(node.run("set prv.key " + std::string(128, '0')), "Error, bad key");
  EXPECT_EQ(node.identity_saves, 0);
  // Only the private key is sent, so the public key in the reply and in the saved identity has to
  // be derived from it. A remote administrator may set the key, though "get prv.key" does not show
  // it to one.
  EXPECT_EQ(node.run("set prv.key " + prv, REMOTE), "OK, reboot to apply! New pubkey: " + hexOf(other.pub_key, 32));
  EXPECT_EQ(node.identity_saves, 1);
  EXPECT_EQ(memcmp(node.saved_id.pub_key, other.pub_key, 32), 0);
  EXPECT_EQ(memcmp(node.saved_id.prv_key, other.prv_key, 64), 0);
  EXPECT_EQ(node.saves, 0); // no preference save
  // the running identity is unchanged
  EXPECT_EQ(node.run("get public.key"), "> " + hexOf(node.self.pub_key, 32));
}

TEST(AdminCLI, AdvertDataFollowsTheLocationPolicy) {
  TestNode node;
  strcpy(node.prefs.node_name, "Repeater");
  node.prefs.node_lat = 52.5;
  node.prefs.node_lon = 13.25;
  // Differs from the latitude in the preferences, so the encoded bytes tell which source was used.
  node.sensors.node_lat = 1.0;
  uint8_t buf[32];

  node.prefs.advert_loc_policy = 0;
  // One leading byte and the eight characters of the name make 9. In 0x82 the low part is the type
  // 2 passed in, and 0x80 marks that a name follows.
  ASSERT_EQ(node.cli.buildAdvertData(2, buf), 9);
  EXPECT_EQ(buf[0], 0x82);
  EXPECT_EQ(memcmp(buf + 1, "Repeater", 8), 0);

  node.prefs.advert_loc_policy = 2;
  // The position adds two four-byte numbers before the name, 1 + 4 + 4 + 8 = 17, and sets 0x10 in
  // the first byte. Degrees are stored as millionths, lowest byte first: 52.5 becomes 52500000, or
  // 0x03211620.
  ASSERT_EQ(node.cli.buildAdvertData(2, buf), 17);
  EXPECT_EQ(buf[0], 0x92);
  const uint8_t lat[] = {0x20, 0x16, 0x21, 0x03}; // 52500000
  EXPECT_EQ(memcmp(buf + 1, lat, 4), 0);

  // Policy 1 takes the position from the sensors instead of the preferences, so the latitude is
  // now 1.0.
  node.prefs.advert_loc_policy = 1;
  ASSERT_EQ(node.cli.buildAdvertData(2, buf), 17);
  const uint8_t one[] = {0x40, 0x42, 0x0F, 0x00}; // 1000000
  EXPECT_EQ(memcmp(buf + 1, one, 4), 0);
}
