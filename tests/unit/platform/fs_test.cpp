/*
 * Exercises fs::FS and the File objects it opens on a real directory, comparing what they report
 * with what the host sees. Each fixture test gets its own FSImpl, built with the root path and
 * shared with the FS in front of it, so hostPath can also be asked directly. Paths given to vfs
 * start at that root, while slurp and stat take host paths.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FS.h"
#include "platform_test_util.h"

namespace {

using platformtest::slurp;

// A mount point "root" inside a private temporary directory, so paths that
// escape it can be checked against a file next to it.
class Vfs : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portduino-fs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    std::ofstream(base + "/x") << "outside";
    impl = std::make_shared<fs::FSImpl>(root);
    vfs = std::make_unique<fs::FS>(impl);
  }
  void TearDown() override { std::system(("rm -rf '" + base + "'").c_str()); }

  void put(const char* path, const char* text) {
    File f = vfs->open(path, "w");
    ASSERT_TRUE(f);
    f.print(text);
    f.close();
  }
  std::string get(const char* path) {
    File f = vfs->open(path, "r");
    // The marker tells a file that cannot be opened from an empty one, which gives "".
    if (!f) return "<invalid>";
    std::string s;
    for (int c; (c = f.read()) >= 0;) s += static_cast<char>(c);
    return s;
  }

  std::string base, root;
  fs::FSImplPtr impl;
  std::unique_ptr<fs::FS> vfs;
};

TEST_F(Vfs, OpenModes) {
  put("/f", "hello");
  EXPECT_EQ(slurp(root + "/f"), "hello");
  struct stat st;
  ASSERT_EQ(stat((root + "/f").c_str(), &st), 0);
  // New files are for the owner only; a creation mode of 0666 under the common umask 022 would
  // show 0644 here.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  { // "a" appends and starts at the end
    File f = vfs->open("/f", "a");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.position(), 5u);
    f.print("!!");
  }
  EXPECT_EQ(get("/f"), "hello!!");

  { // "r+" keeps the content and writes over it
    File f = vfs->open("/f", "r+");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.read(), 'h');
    // Reading 'h' moved the position to 1, so E replaces the e. No seek stands between the read
    // and the write, so File has to cope with the switch itself.
    f.write('E');
    f.seek(0);
    EXPECT_EQ(f.read(), 'h');
    EXPECT_EQ(f.read(), 'E');
  }
  EXPECT_EQ(get("/f"), "hEllo!!");

  { // "a+" reads anywhere but writes at the end
    File f = vfs->open("/f", "a+");
    ASSERT_TRUE(f);
    f.seek(0);
    EXPECT_EQ(f.read(), 'h');
    f.print("?");
  }
  EXPECT_EQ(get("/f"), "hEllo!!?");

  { // "w+" truncates and reads back what it wrote
    File f = vfs->open("/f", "w+");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.size(), 0u);
    f.print("new");
    f.seek(0);
    uint8_t buf[8] = {};
    // Eight bytes are asked for and three exist; the zeroed rest of buf ends the string for the
    // next check.
    EXPECT_EQ(f.read(buf, sizeof buf), 3u);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "new");
  }

  { // "r" cannot write
    File f = vfs->open("/f", "r");
    ASSERT_TRUE(f);
    EXPECT_EQ(f.print("zz"), 0u);
  }
  EXPECT_EQ(get("/f"), "new");
  EXPECT_FALSE(vfs->open("/f", "x"));
  EXPECT_FALSE(vfs->open("/f", ""));
}

TEST_F(Vfs, SeekPeekAvailableSize) {
  put("/s", "hello");
  File f = vfs->open("/s", "r");
  ASSERT_TRUE(f);
  EXPECT_STREQ(f.name(), "/s");
  EXPECT_EQ(f.size(), 5u);
  EXPECT_EQ(f.available(), 5);
  EXPECT_EQ(f.peek(), 'h');
  EXPECT_EQ(f.available(), 5); // peeking does not consume
  EXPECT_EQ(f.read(), 'h');
  EXPECT_EQ(f.available(), 4);
  // From position 1 this moves to 3, the second l of "hello".
  EXPECT_TRUE(f.seek(2, fs::SeekCur));
  EXPECT_EQ(f.peek(), 'l');
  // SeekEnd counts backwards from the end: 5 - 1 = 4, the o. An offset of 6 would give -1 and is
  // refused below.
  EXPECT_TRUE(f.seek(1, fs::SeekEnd));
  EXPECT_EQ(f.read(), 'o');
  EXPECT_EQ(f.available(), 0);
  EXPECT_EQ(f.read(), -1);
  EXPECT_EQ(f.peek(), -1);
  EXPECT_FALSE(f.seek(6, fs::SeekEnd)); // before the start
  EXPECT_TRUE(f.seek(0));
  EXPECT_EQ(f.read(), 'h');

  // Size counts bytes still buffered for writing; flush puts them on disk.
  File w = vfs->open("/t", "w");
  w.print("abc");
  EXPECT_EQ(w.size(), 3u);
  w.print("d");
  w.flush();
  EXPECT_EQ(slurp(root + "/t"), "abcd");
}

TEST_F(Vfs, PathsThatLeaveTheRootAreRefused) {
  // "/../x" would reach the file beside the root. "/a/.." and "/sub/../x" would end inside it, yet
  // are refused too, so a ".." component is enough. "x" and "" lack the leading slash. /sub is
  // created so that a missing directory cannot explain the refusal.
  const char* bad[] = {"../x", "/../x", "/a/../../x", "/a/..", "x", "", "/..", "/sub/../x"};
  ASSERT_TRUE(vfs->mkdir("/sub"));
  for (const char* p : bad) {
    EXPECT_FALSE(vfs->open(p, "w")) << p;
    EXPECT_FALSE(vfs->open(p, "r")) << p;
    EXPECT_FALSE(vfs->exists(p)) << p;
    EXPECT_FALSE(vfs->remove(p)) << p;
    EXPECT_FALSE(vfs->mkdir(p)) << p;
    // Both ends of a rename are checked; /sub exists, so here only the target can be at fault.
    EXPECT_FALSE(vfs->rename("/sub", p)) << p;
    EXPECT_FALSE(vfs->rename(p, "/y")) << p;
    std::string host;
    EXPECT_FALSE(impl->hostPath(p, host)) << p;
  }
  EXPECT_FALSE(vfs->open(nullptr, "r"));
  EXPECT_EQ(slurp(base + "/x"), "outside");
  // Dots that stay inside are only names.
  put("/..x", "ok");
  EXPECT_EQ(get("/./..x"), "ok");
}

TEST_F(Vfs, TheRootItselfCannotBeRemoved) {
  EXPECT_TRUE(vfs->exists("/"));
  EXPECT_FALSE(vfs->rmdir("/"));
  // Another spelling of the root, so comparing the path with "/" alone would not catch it.
  EXPECT_FALSE(vfs->rmdir("/./"));
  EXPECT_FALSE(vfs->remove("/"));
  EXPECT_FALSE(vfs->rename("/", "/moved"));
  struct stat st;
  EXPECT_EQ(stat(root.c_str(), &st), 0);
}

TEST_F(Vfs, MissingFilesAndDirectories) {
  EXPECT_FALSE(vfs->exists("/none"));
  File f = vfs->open("/none", "r");
  EXPECT_FALSE(f);
  EXPECT_EQ(f.read(), -1);
  EXPECT_EQ(f.available(), 0);
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(f.write('a'), 0u);
  EXPECT_FALSE(vfs->remove("/none"));
  EXPECT_FALSE(vfs->open("/dir/f", "w")); // no parent directory

  ASSERT_TRUE(vfs->mkdir("/dir"));
  EXPECT_TRUE(vfs->mkdir("/dir")); // already there
  EXPECT_TRUE(vfs->exists("/dir"));
  // Linux lets open() succeed on a directory for reading, so this refusal needs a check beyond the
  // host's own.
  EXPECT_FALSE(vfs->open("/dir", "r"));
  EXPECT_FALSE(vfs->open("/dir", "w"));
  put("/dir/f", "1");
  EXPECT_FALSE(vfs->mkdir("/dir/f")); // a file is not a directory
  EXPECT_FALSE(vfs->rmdir("/dir"));   // not empty
  EXPECT_TRUE(vfs->remove("/dir/f"));
  EXPECT_TRUE(vfs->rmdir("/dir"));
  EXPECT_FALSE(vfs->exists("/dir"));
}

TEST_F(Vfs, RenameReplacesAnExistingFile) {
  put("/prefs.json", "old");
  put("/prefs.tmp", "new");
  EXPECT_TRUE(vfs->rename("/prefs.tmp", "/prefs.json"));
  EXPECT_EQ(get("/prefs.json"), "new");
  EXPECT_FALSE(vfs->exists("/prefs.tmp"));
  // The source is gone by now; the failed rename must leave the target's content as it was.
  EXPECT_FALSE(vfs->rename("/prefs.tmp", "/prefs.json"));
  EXPECT_EQ(get("/prefs.json"), "new");
}

TEST_F(Vfs, CopiesShareOneOpenFile) {
  put("/c", "ab");
  File a = vfs->open("/c", "r");
  // The copy shares the read position as well as the open state, so b goes on at the second byte.
  File b = a;
  EXPECT_EQ(a.read(), 'a');
  EXPECT_EQ(b.read(), 'b');
  b.close();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  a.close(); // closing twice is harmless
}

TEST(VfsUnmounted, EverythingFails) {
  auto impl = std::make_shared<fs::FSImpl>();
  fs::FS vfs(impl);
  EXPECT_EQ(vfs.mountpoint(), nullptr);
  EXPECT_FALSE(vfs.open("/f", "w"));
  // Without a mount point not even the root exists.
  EXPECT_FALSE(vfs.exists("/"));
  EXPECT_FALSE(vfs.mkdir("/d"));
  // The global object is there even though this test has not mounted it.
  ASSERT_NE(portduinoVFS, nullptr);
}

} // namespace
