/*
 * Checks the start of a portduino program: option parsing, choosing and erasing the root
 * directory, and the order in which run() calls the program's hooks. Parsing and root preparation
 * are called directly in the test process. The run() tests fork a child, because the loop there
 * ends only by leaving the process. In the child each hook appends a mark to a trace, which loop()
 * sends through a pipe on its last turn for the parent to compare.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Arduino.h"
#include "FS.h"
#include "Portduino.h"
#include "platform_test_util.h"

namespace {

// The program hooks run by portduino::run in a forked child.
struct Scenario {
  // Chooses between the two kinds of program: with a pin bound, or without pins.
  bool bindPin = false;
  int turns = 3;
  // Write end of the pipe to the parent, filled in by the child after the fork.
  int traceFd = -1;
  int turn = 0;
  std::string trace;
};
Scenario s_sc;
// Stands still unless something sleeps or advances it, so the micros() values in the trace are
// exact. The hooks run only in children, so each child starts with an untouched copy at 0.
portduino::ManualTime s_time;

void onRise() { s_sc.trace += "I"; }

} // namespace

void portduinoSetup() {
  s_sc.trace += "P";
  portduino::setTimeSource(&s_time);
  if (s_sc.bindPin) {
    gpioBind(new GPIOPin(9, "T", true));
    attachInterrupt(9, onRise, RISING);
  }
}

void setup() { s_sc.trace += "S"; }

void loop() {
  s_sc.trace += "L" + std::to_string(micros());
  if (++s_sc.turn == 1 && s_sc.bindPin) digitalWrite(9, HIGH);
  if (s_sc.turn == s_sc.turns) {
    // Status 99 keeps a failed write apart from the 0 of a finished run and the 1 of a failed
    // start.
    if (write(s_sc.traceFd, s_sc.trace.data(), s_sc.trace.size()) < 0) _exit(99);
    _exit(0);
  }
}

namespace {

using platformtest::slurp;

// lstat() does not follow links, so a symlink to a directory does not count as one.
bool isDir(const std::string& p, mode_t* mode = nullptr) {
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (mode) *mode = st.st_mode & 07777;
  return true;
}

// Builds a C-style argument vector. `ptrs` points into the strings of `args`, so the object must
// stay alive while argv() is in use and should not be copied.
struct Argv {
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    // The program name goes in before any pointer is taken, because inserting moves the strings.
    args.insert(args.begin(), "node");
    for (auto& s : args) ptrs.push_back(&s[0]);
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args.size()); }
  char** argv() { return ptrs.data(); }
  std::vector<std::string> args;
  std::vector<char*> ptrs;
};

struct OptionCase {
  std::vector<std::string> args;
  bool ok;
  std::string fsdir;
  bool erase;
};

// A repeated -d takes the last value. A missing or empty directory, a value given to --erase, an
// unknown option and a stray word are all refused, each with an error text.
TEST(Options, Table) {
  const OptionCase cases[] = {
      {{}, true, "", false},
      {{"-d", "/r"}, true, "/r", false},
      {{"--fsdir", "/r", "-e"}, true, "/r", true},
      {{"--fsdir=/r", "--erase"}, true, "/r", true},
      {{"-e", "-d", "/a", "-d", "/b"}, true, "/b", true},
      {{"-d"}, false, "", false},
      {{"--fsdir"}, false, "", false},
      {{"--fsdir="}, false, "", false},
      {{"-d", ""}, false, "", false},
      {{"-x"}, false, "", false},
      {{"--erase=yes"}, false, "", false},
      {{"stray"}, false, "", false},
  };
  for (const auto& c : cases) {
    Argv a(c.args);
    portduino::Options o;
    std::string err;
    bool ok = portduino::parseOptions(a.argc(), a.argv(), o, err);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(ok, c.ok) << label;
    if (ok) {
      EXPECT_EQ(o.fsdir, c.fsdir) << label;
      EXPECT_EQ(o.erase, c.erase) << label;
    } else {
      EXPECT_FALSE(err.empty()) << label;
    }
  }
}

// Gives each test its own temporary directory and puts HOME back afterwards, since tests change it
// for the whole process.
class Root : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portduino-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    const char* h = getenv("HOME");
    // Remembers unset apart from empty, so that TearDown can restore either.
    hadHome = h != nullptr;
    if (h) oldHome = h;
  }
  void TearDown() override {
    if (hadHome) setenv("HOME", oldHome.c_str(), 1);
    else unsetenv("HOME");
    // portduinoVFS outlives the test, so its mount point is reset before the directory it may name
    // is deleted.
    portduinoVFS->mountpoint(nullptr);
    std::system(("rm -rf '" + base + "'").c_str());
  }

  // prepareRoot with its standard output captured.
  bool prepare(const portduino::Options& o, std::string& root, std::string& err, std::string& out) {
    testing::internal::CaptureStdout();
    bool ok = portduino::prepareRoot(o, root, err);
    out = testing::internal::GetCapturedStdout();
    return ok;
  }

  // Runs portduino::run in a child; returns its exit status and fills the
  // hooks' trace and the child's output streams.
  int runChild(std::vector<std::string> args, Scenario sc, std::string& trace, std::string& out,
               std::string& err) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::string outPath = base + "/stdout", errPath = base + "/stderr";
    // Output still buffered at the fork would exist in both processes and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      // Set after the fork, so the parent's own scenario stays as it was and the next child starts
      // at turn 0.
      s_sc = sc;
      s_sc.traceFd = fds[1];
      Argv a(std::move(args));
      int rc = portduino::run(a.argc(), a.argv());
      fflush(nullptr);
      // Reached only when run() returns. _exit() skips the exit handlers inherited from the test
      // program, and also the stdio flush, hence the call before it.
      _exit(rc);
    }
    // The read loop below ends only when no write end is open any more, so the parent must close
    // its own copy.
    close(fds[1]);
    trace.clear();
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) trace.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out = slurp(outPath);
    err = slurp(errPath);
    // A child killed by a signal gives -1, which no exit status can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string base, oldHome;
  bool hadHome = false;
};

TEST_F(Root, GivenDirectoryIsCreatedAndMounted) {
  portduino::Options o;
  // Two missing levels and a trailing slash: both levels get created, and the slash is gone from
  // the resulting root.
  o.fsdir = base + "/a/b/";
  std::string root, err, out;
  ASSERT_TRUE(prepare(o, root, err, out)) << err;
  EXPECT_EQ(root, base + "/a/b");
  EXPECT_TRUE(isDir(root));
  EXPECT_EQ(out, "Portduino is starting, VFS root at " + root + "\n");
  ASSERT_NE(portduinoVFS->mountpoint(), nullptr);
  EXPECT_EQ(std::string(portduinoVFS->mountpoint()), root);
}

TEST_F(Root, DefaultIsUnderHomeWithPrivateMode) {
  std::string home = base + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
  // The slash at the end of HOME must not turn up doubled in the root path.
  setenv("HOME", (home + "/").c_str(), 1);
  portduino::Options o;
  std::string root, err, out;
  ASSERT_TRUE(prepare(o, root, err, out)) << err;
  EXPECT_EQ(root, home + "/.portduino/default");
  mode_t m1 = 0, m2 = 0;
  ASSERT_TRUE(isDir(home + "/.portduino", &m1));
  ASSERT_TRUE(isDir(root, &m2));
  // No permission bit for group or others may be set on either level.
  EXPECT_EQ(m1 & 077, 0u);
  EXPECT_EQ(m2 & 077, 0u);
  EXPECT_EQ(m2 & 0700, 0700u);
}

TEST_F(Root, WithoutHomeTheRootCannotBeChosen) {
  // Covers HOME unset and HOME set but empty.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) setenv("HOME", home, 1);
    else unsetenv("HOME");
    portduino::Options o;
    std::string root, err, out;
    EXPECT_FALSE(prepare(o, root, err, out));
    EXPECT_NE(err.find("HOME"), std::string::npos);
    EXPECT_EQ(out, "");
  }
}

TEST_F(Root, AFileIsNotARoot) {
  std::ofstream(base + "/file") << "x";
  portduino::Options o;
  o.fsdir = base + "/file";
  std::string root, err, out;
  EXPECT_FALSE(prepare(o, root, err, out));
  EXPECT_FALSE(err.empty());
}

// The link inside the root points to a directory outside it. Erasing must remove the link itself
// and leave the file behind it alone.
TEST_F(Root, EraseEmptiesAnExistingRootWithoutFollowingLinks) {
  std::string root = base + "/root", outside = base + "/outside";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/identity").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/identity/deep").c_str(), 0700), 0);
  std::ofstream(root + "/prefs.json") << "{}";
  std::ofstream(root + "/identity/_main.id") << "key";
  std::ofstream(root + "/identity/deep/f") << "f";
  std::ofstream(outside + "/keep") << "keep";
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);

  portduino::Options o;
  o.fsdir = root;
  std::string r, err, out;
  ASSERT_TRUE(prepare(o, r, err, out)) << err; // without erase nothing goes
  EXPECT_TRUE(isDir(root + "/identity"));

  o.erase = true;
  ASSERT_TRUE(prepare(o, r, err, out)) << err;
  EXPECT_EQ(out, "Portduino is starting, VFS root at " + root + "\nErasing virtual Filesystem!\n");
  EXPECT_TRUE(isDir(root));
  // ls -A also lists dot files, so the test command succeeds only if nothing at all is left.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + root + "')\"").c_str()), 0);
  EXPECT_EQ(slurp(outside + "/keep"), "keep");
}

// The erase message belongs to a root that already existed; this one is created by the same call.
TEST_F(Root, EraseOfANewRootSaysNothing) {
  portduino::Options o;
  o.fsdir = base + "/fresh";
  o.erase = true;
  std::string r, err, out;
  ASSERT_TRUE(prepare(o, r, err, out)) << err;
  EXPECT_EQ(out, "Portduino is starting, VFS root at " + base + "/fresh\n");
}

TEST_F(Root, RunFailsWithStatusOneOnBadStart) {
  std::string trace, out, err;
  EXPECT_EQ(runChild({"--bogus"}, Scenario(), trace, out, err), 1);
  EXPECT_NE(err.find(portduino::USAGE), std::string::npos);
  EXPECT_EQ(trace, "");

  EXPECT_EQ(runChild({"-d"}, Scenario(), trace, out, err), 1);
  EXPECT_NE(err.find(portduino::USAGE), std::string::npos);

  // The child inherits the missing HOME. Its empty option list parses, so the failure comes from
  // choosing the root, still before any hook runs.
  unsetenv("HOME");
  EXPECT_EQ(runChild({}, Scenario(), trace, out, err), 1);
  EXPECT_NE(err.find("HOME"), std::string::npos);
  EXPECT_EQ(trace, "");
}

TEST_F(Root, RunCallsHooksInOrderAndPacesOnlyWithoutPins) {
  std::string root = base + "/r", trace, out, err;
  Scenario noPins;
  ASSERT_EQ(runChild({"--fsdir=" + root}, noPins, trace, out, err), 0) << err;
  EXPECT_EQ(out, "Portduino is starting, VFS root at " + root + "\n");
  // A pin-less program pauses a millisecond per turn.
  EXPECT_EQ(trace, "PSL0L1000L2000");

  Scenario withPin;
  withPin.bindPin = true;
  ASSERT_EQ(runChild({"-d", root}, withPin, trace, out, err), 0) << err;
  // The pin went high in the first turn; its interrupt runs before the next
  // loop(), and no pause is added once pins are bound.
  EXPECT_EQ(trace, "PSL0IL0L0");
}

} // namespace
