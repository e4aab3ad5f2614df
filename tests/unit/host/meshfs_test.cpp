/*
 * Acts through MeshFS and then checks the disk with plain host calls such as stat, which know
 * nothing of its path handling. The fixture gives each test a fresh root and sets it on
 * portduinoVFS, from which MeshFS.begin() takes it. Both objects outlive a test, so a mount point
 * stays set until something replaces it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <PortduinoMeshFS.h>

#include "host_test_util.h"

using testing::HasSubstr;

namespace {

// lstat does not follow links, so a link counts as existing even when its target is gone.
bool hostExists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

bool hostIsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void hostWrite(const std::string& p, const std::string& text) { std::ofstream(p) << text; }

} // namespace

class MeshFSTest : public testing::Test {
protected:
  void SetUp() override {
    // The root is a directory below the scratch area, so escapes are visible.
    base = scratch.path();
    root = base + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    // This has to come first: begin() fails while the framework has no mount point.
    portduinoVFS->mountpoint(root.c_str());
    ASSERT_TRUE(MeshFS.begin());
  }

  hosttest::TempDir scratch;
  std::string base, root;
};

TEST_F(MeshFSTest, AdoptsTheFrameworkMountPoint) { EXPECT_EQ(std::string(MeshFS.root()), root); }

TEST_F(MeshFSTest, OpenCreatesParentsOnlyForWriting) {
  struct Case {
    const char* path;
    const char* mode;
    bool create;
    bool opens;
    const char* dir; // host directory expected afterwards, relative to root
    bool dir_made;
  } cases[] = {
      {"/identity/_main.id", "w", true, true, "/identity", true},
      {"/a/b/c/log", "a", true, true, "/a/b/c", true},
      {"/r/x", "r", true, false, "/r", false},
      {"/nw/x", "w", false, false, "/nw", false},
      {"/top.json", "w", true, true, "/", true},
      {"rel/x", "w", true, false, "/rel", false},
  };
  // Rows name different directories, so none passes on another's work. "/r/x" with mode "r" must
  // leave no /r behind although create is true; "rel/x" lacks the leading slash and is refused.
  for (const Case& c : cases) {
    File f = MeshFS.open(c.path, c.mode, c.create);
    EXPECT_EQ((bool)f, c.opens) << c.path << " " << c.mode;
    if (f) f.close();
    EXPECT_EQ(hostIsDir(root + c.dir), c.dir_made) << c.path << " " << c.mode;
  }
}

TEST_F(MeshFSTest, WrittenFileLandsBelowRoot) {
  uint8_t key[96];
  for (int i = 0; i < 96; i++) key[i] = (uint8_t)i;
  File f = MeshFS.open("/identity/_main.id", "w", true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f.write(key, sizeof(key)), sizeof(key));
  f.close();
  struct stat st;
  ASSERT_EQ(stat((root + "/identity/_main.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 96);

  // An existing directory on the way is fine.
  File g = MeshFS.open("/identity/other.id", "w", true);
  EXPECT_TRUE(g);
}

TEST_F(MeshFSTest, CreateNeverMakesDirectoriesOutsideRoot) {
  // With root at base/root, this path would resolve to base/escape; dropping the ".." would give
  // root/escape instead.
  File f = MeshFS.open("/../escape/x", "w", true);
  EXPECT_FALSE(f);
  EXPECT_FALSE(hostExists(base + "/escape"));
  EXPECT_FALSE(hostExists(root + "/escape"));
}

TEST_F(MeshFSTest, FormatEmptiesRootKeepsItAndLeavesLinkTargets) {
  std::string outside = base + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  hostWrite(outside + "/keep", "k");

  ASSERT_TRUE(MeshFS.open("/identity/_main.id", "w", true));
  hostWrite(root + "/prefs.json", "{}");
  ASSERT_EQ(mkdir((root + "/d1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/d1/d2").c_str(), 0700), 0);
  hostWrite(root + "/d1/d2/f", "x");
  ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);

  // Directories must be empty to be removed, so f goes before d2 and d2 before d1. The link is
  // removed, not followed.
  EXPECT_TRUE(MeshFS.format());
  EXPECT_TRUE(hostIsDir(root));
  for (const char* gone : {"/identity", "/prefs.json", "/d1", "/link"}) EXPECT_FALSE(hostExists(root + gone)) << gone;
  EXPECT_TRUE(hostExists(outside + "/keep"));

  // An empty root formats too, and files can be written again.
  EXPECT_TRUE(MeshFS.format());
  EXPECT_TRUE(MeshFS.open("/identity/_main.id", "w", true));
}

TEST_F(MeshFSTest, FormatStopsAndReportsWhenRemovalFails) {
  // A read-only directory refuses the removal of its entries. Root ignores
  // modes, so then the walk runs in a child as an unprivileged user.
  const uid_t NOBODY = 65534;
  const bool asRoot = geteuid() == 0;
  const std::string locked = root + "/locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  hostWrite(locked + "/f", "x");
  if (asRoot) {
    // base and root have mode 0700, so without owning them the child could not even reach the
    // locked directory.
    for (const std::string& p : {base, root, locked, locked + "/f"}) ASSERT_EQ(chown(p.c_str(), NOBODY, NOBODY), 0);
  }
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  auto r = hosttest::runInChild([&] {
    // The user changes last, since after setuid the process may no longer change its groups.
    // Status 98 keeps this failure apart from 1, a failed format().
    if (asRoot && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) _exit(98);
    // _exit does not flush stdio, so the message reaches r.out only if format() has flushed it.
    _exit(MeshFS.format() ? 0 : 1);
  });
  // Writable again, so that TempDir can delete the entry.
  chmod(locked.c_str(), 0700);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("MeshFS: cannot remove " + locked + "/f\n"));
  EXPECT_TRUE(hostIsDir(root));
  EXPECT_TRUE(hostExists(locked + "/f"));
}

TEST(MeshFSUnmounted, EveryOperationFails) {
  // Clears what an earlier test mounted; the fixture's SetUp mounts again.
  portduinoVFS->mountpoint(nullptr);
  PortduinoMeshFS fs;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(fs.begin());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "MeshFS: Portduino has mounted no file system\n");
  EXPECT_EQ(fs.root(), nullptr);
  EXPECT_FALSE(fs.format());
  EXPECT_FALSE(fs.open("/identity/_main.id", "w", true));
  EXPECT_FALSE(fs.exists("/prefs.json"));
}
