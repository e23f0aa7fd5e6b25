#include "commands/fs/ensure.h"

#include <gtest/gtest.h>

#include "platform/fake_fs.h"

using Log = std::vector<std::string>;

TEST(EnsureDirWritable, CreatesThenHandsOnlyTheDirectoryOver) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/a");
  EXPECT_FALSE(ensureDirWritable(fs, "/a/b/c", "bob"));
  EXPECT_EQ(fs.log, (Log{"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b 0755", "mkdir /a/b/c 0755",
                         "getpwnam_r bob 1024", "chown /a/b/c 501"}));
  EXPECT_EQ(fs.Owner("/a/b/c"), 501u);
  EXPECT_EQ(fs.Owner("/a/b"), 0u);
}

TEST(EnsureDirWritable, WithoutAccountNothingIsLookedUp) {
  FakeFileSystem fs;
  EXPECT_FALSE(ensureDirWritable(fs, "/x", ""));
  EXPECT_EQ(fs.log, (Log{"stat /x", "mkdir /x 0755"}));
}

TEST(EnsureDirWritable, LinkToDirectoryHandsTheTargetOver) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/e");
  fs.AddLink("/l", "/e");
  EXPECT_FALSE(ensureDirWritable(fs, "/l", "bob"));
  EXPECT_EQ(fs.Owner("/e"), 501u);
  EXPECT_EQ(fs.Owner("/l"), 0u);
}

TEST(EnsureDirWritable, Failures) {
  const struct {
    const char* path;
    const char* user;
    const char* text;
    bool wrapped_path_failure;
  } cases[] = {
      {"/a/f", "", "can't create dir /a/f: mkdir /a/f: not a directory", true},
      {"/a/f/d", "", "can't create dir /a/f/d: mkdir /a/f: not a directory", true},
      {"/a/l", "", "can't create dir /a/l: mkdir /a/l: file exists", true},
      {"", "", "can't create dir : mkdir : no such file or directory", true},
      {"/a/b", "nosuch", "user nosuch not found. user: unknown user nosuch", false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/a");
    fs.AddFile("/a/f");
    fs.AddLink("/a/l", "/a/missing");
    Status s = ensureDirWritable(fs, c.path, c.user);
    ASSERT_TRUE(s) << c.path;
    ASSERT_TRUE(s->AsMessage()) << c.path;
    EXPECT_EQ(s->Text(), c.text);
    ASSERT_TRUE(s->AsMessage()->Wrapped);
    EXPECT_EQ(s->AsMessage()->Wrapped->AsPath() != nullptr, c.wrapped_path_failure) << c.path;
    EXPECT_EQ(fs.Calls("chown").size(), 0u);
  }
  // The directory made before the unknown account stays.
  FakeFileSystem fs;
  fs.AddDir("/a");
  EXPECT_TRUE(ensureDirWritable(fs, "/a/b", "nosuch"));
  EXPECT_TRUE(fs.Exists("/a/b"));
}

TEST(EnsureDirWritable, OwnerChangeFailureIsNotWrapped) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.failures["chown /x 501"] = {EPERM};
  Status s = ensureDirWritable(fs, "/x", "bob");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AsPath());
  EXPECT_EQ(s->Text(), "chown /x: operation not permitted");
  EXPECT_TRUE(fs.Exists("/x"));
}
