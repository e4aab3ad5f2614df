// The chip's power cap from the board description, read by the banner's rule.
#include "board_field.h"
#include "sx1262.h"

#include <gtest/gtest.h>

namespace {

TEST(BoardCap, ChipAppliesWhatTheBannerShowsWhenItIsANumber) {
  struct Case {
    const char* json;
    const char* shown; // the banner's "max ... dBm"
    int cap;
  } cases[] = {
      {nullptr, "", 22},
      {"{\"chip\":\"sx1262\"}", "", 22},
      {"{\"max_dbm\":17}", "17", 17},
      {"{\"max_dbm\" : 17 , \"chip\":\"sx1262\"}", "17", 17},
      {"{\"max_dbm\":\"14\"}", "14", 14},
      {"{\"max_dbm\"\t:14}", "14", 14}, // anything may stand before the colon
      // Only spaces are skipped after the colon: a tab is part of the value.
      {"{\"max_dbm\":\t17}", "\t17", 22},
      {"{\"max_dbm\":17\t}", "17\t", 22},
      {"{\"max_dbm\":\t\"17\"}", "\t\"17\"", 22},
      // The first quoted occurrence of the key counts, as in the banner.
      {"{\"desc\":\"max_dbm\",\"max_dbm\":20}", "20", 20},
      {"{\"max_dbm\":17.9}", "17.9", 17},
      {"{\"max_dbm\":-3}", "-3", -3},
      {"{\"max_dbm\":1e3}", "1e3", 127},
      {"{\"max_dbm\":0x11}", "0x11", 22},
      {"{\"max_dbm\":17dBm}", "17dBm", 22},
      {"{\"max_dbm\":}", "", 22},
      {"{\"max_dbm\":\"17}", "", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json ? c.json : "(unset)");
    EXPECT_EQ(boardField(c.json, "max_dbm"), c.shown);
    EXPECT_EQ(zsim::boardMaxDbm(c.json), c.cap);
  }
}

} // namespace
