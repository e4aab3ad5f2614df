// The command line: what it accepts, refuses and defaults to.
#include <AdminOptions.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace admin;

namespace {

// Turns a list of strings into the argc and argv that parseAdminOptions expects, so each test
// reads like a command line. The program name goes in before the pointers are taken, since an
// insert could move the strings. args is a copy that lives until the call returns, which keeps the
// pointers valid. The options are reset first, so nothing carries over from an earlier parse.
bool parse(std::vector<std::string> args, AdminOptions& o, std::string& err) {
  args.insert(args.begin(), "tessra-admin");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  o = AdminOptions();
  return parseAdminOptions((int)argv.size(), argv.data(), o, err);
}

} // namespace

TEST(AdminOptions, DefaultsAreTheNodesRadioSettings) {
  AdminOptions o;
  std::string err;
  ASSERT_TRUE(parse({"-r", "AB12", "status"}, o, err)) << err;
  EXPECT_EQ("ab12", o.repeater);
  EXPECT_FLOAT_EQ(869.618f, o.freq);
  EXPECT_FLOAT_EQ(62.5f, o.bw);
  EXPECT_EQ(8, o.sf);
  EXPECT_EQ(5, o.cr);
  EXPECT_EQ(22, o.tx_power);
}

// Words after cmd are joined with single spaces, and -x there is text, not an option; real options
// come before the action.
TEST(AdminOptions, CommandTakesTheRestOfTheLine) {
  AdminOptions o;
  std::string err;
  ASSERT_TRUE(parse({"--sf", "7", "--bw", "500", "-r", "ab", "cmd", "set", "name", "-x"}, o, err)) << err;
  EXPECT_EQ("set name -x", o.command);
  EXPECT_EQ(7, o.sf);
  EXPECT_FLOAT_EQ(500.0f, o.bw);
}

TEST(AdminOptions, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-r", "12zz", "status"}, "malformed repeater key"},
      {{"-r", std::string(65, 'a'), "status"}, "malformed repeater key"},
      {{"status"}, "needs --repeater"},
      {{"-r", "ab", "--password", "x", "status"}, "process list"},
      {{"-r", "ab", "--password=x", "status"}, "process list"},
      {{"-r", "ab", "--sf", "13", "status"}, "bad value for --sf"},
      {{"-r", "ab", "--bw", "100", "status"}, "bad value for --bw"},
      {{"-r", "ab", "--timeout", "soon", "status"}, "bad value for --timeout"},
      {{"-r", "ab", "reboot"}, "unknown action"},
      {{"-r", "ab", "cmd"}, "needs the command text"},
      {{"-r", "ab", "status", "status"}, "unexpected argument"},
      {{"-r", "ab", "--sf"}, "needs a value"},
      {{}, "no action"},
  };
  for (const auto& c : cases) {
    AdminOptions o;
    std::string err;
    EXPECT_FALSE(parse(c.args, o, err)) << c.message;
    // Only part of the message is compared, so its wording may grow around that part.
    EXPECT_NE(std::string::npos, err.find(c.message)) << err;
  }
}
