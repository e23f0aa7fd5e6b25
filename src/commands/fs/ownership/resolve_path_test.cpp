#include "commands/fs/ownership/resolve_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fake_fs.h"

namespace {

// /w is the working directory; /w/d holds a file f and a directory sub
// whose link up leads back to /w/d; links of every kind sit beside them.
void tree(FakeFileSystem& fs) {
  fs.AddDir("/w");
  fs.AddDir("/w/d");
  fs.AddFile("/w/d/f");
  fs.AddDir("/w/d/sub");
  fs.AddLink("/w/d/sub/up", "..");
  fs.AddLink("/w/l", "d/sub");
  fs.AddLink("/w/file", "d/f");
  fs.AddLink("/w/dangling", "nothing");
  fs.AddLink("/w/loop", "loop");
  fs.SetCwd("/w");
}

}  // namespace

TEST(ResolvePath, ReachesWhatTheSystemWouldOrFailsAsItWould) {
  const struct {
    const char* path;
    bool follow;
    int err;
    const char* reached;  // when err is 0
  } cases[] = {
      {"d", true, 0, "/w/d"},
      {"/w/d/", true, 0, "/w/d"},
      {"l/..", true, 0, "/w/d"},           // ".." after a link: the parent of its target
      {"l/up/f", true, 0, "/w/d/f"},
      {"l", false, 0, "/w/l"},             // a final link itself, unless followed
      {"l/", false, 0, "/w/d/sub"},        // a trailing separator follows it
      {"file", true, 0, "/w/d/f"},
      {"file/", true, ENOTDIR, nullptr},
      {"d/f/x", true, ENOTDIR, nullptr},   // a file in the middle
      {"d/f/..", true, ENOTDIR, nullptr},
      {"dangling", true, ENOENT, nullptr},
      {"dangling", false, 0, "/w/dangling"},
      {"loop", true, ELOOP, nullptr},
      {"loop", false, 0, "/w/loop"},
      {"missing/x", true, ENOENT, nullptr},
      {"", true, ENOENT, nullptr},
      {"/", true, 0, "/"},
      {"..", true, 0, "/"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    tree(fs);
    ResolvedPath got;
    ASSERT_EQ(resolvePath(fs, c.path, c.follow, &got), c.err) << c.path;
    if (c.reached) {
      EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(fs.Find(c.reached))) << c.path;
    }
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
}

TEST(ResolvePath, LimitsOfTheSystem) {
  FakeFileSystem fs;
  tree(fs);
  fs.path_max = 8;
  ResolvedPath got;
  EXPECT_EQ(resolvePath(fs, "d/sub/.", true, &got), 0);  // 7 bytes
  EXPECT_EQ(resolvePath(fs, "d/sub/..", true, &got), ENAMETOOLONG);

  // A chain of links one longer than the system follows.
  FakeFileSystem chain;
  chain.max_links = 3;
  chain.AddDir("/d");
  chain.AddLink("/c3", "/d");
  chain.AddLink("/c2", "c3");
  chain.AddLink("/c1", "c2");
  chain.AddLink("/c0", "c1");
  ResolvedPath end;
  EXPECT_EQ(resolvePath(chain, "/c1", true, &end), 0);
  end = ResolvedPath();
  EXPECT_EQ(resolvePath(chain, "/c0", true, &end), ELOOP);
  EXPECT_EQ(chain.open_now, 0);
}

TEST(ResolvePath, ADeviceIsHeldByItsDirectoryAndName) {
  FakeFileSystem fs;
  tree(fs);
  fs.AddDevice("/w/d/tty");
  ResolvedPath got;
  ASSERT_EQ(resolvePath(fs, "d/tty", true, &got), 0);
  EXPECT_FALSE(got.Entry.Fd.IsOpen());
  EXPECT_TRUE(got.Entry.Info.Unopenable);
  EXPECT_EQ(got.Entry.Name, "tty");
  EXPECT_TRUE(got.Entry.Dir.IsOpen());
}
