/*
 * Runs ensureDirWritable against a fake file system that logs its calls, and checks the
 * directories made, the owners and the failure texts. The tests follow the function's order:
 * levels are created first, then the account is looked up, then the last directory alone is handed
 * over. A failure at one step leaves the earlier steps' work in place and the later calls unmade.
 */
#include "ownership/ensure_dir_writable.h"

#include <gtest/gtest.h>

#include "failure_text.h"
#include "fake_trees.h"

using Log = std::vector<std::string>;

TEST(EnsureDirWritable, CreatesThenHandsOnlyTheDirectoryOver) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/a");
  EXPECT_FALSE(ensureDirWritable(fs, "/a/b/c", "bob"));
  // /a exists and so gets no call; each missing level is made by name inside its parent.
  EXPECT_EQ(fs.Calls("mkdirat"), (Log{"mkdirat /a b 0755", "mkdirat /a/b c 0755"}));
  // Looked up after the levels are made, then changed through the
  // directory's own descriptor, held since it was made.
  const Log tail(fs.log.end() - 3, fs.log.end() - 1);  // the last is its close
  EXPECT_EQ(tail, (Log{"getpwnam_r bob 1024", "fchown /a/b/c 501"}));
  EXPECT_EQ(fs.Owner("/a/b/c"), 501u);
  EXPECT_EQ(fs.Owner("/a/b"), 0u);
}

// An empty account name ends the work after creation, before any lookup.
TEST(EnsureDirWritable, WithoutAccountNothingIsLookedUp) {
  FakeFileSystem fs;
  EXPECT_FALSE(ensureDirWritable(fs, "/x", ""));
  EXPECT_EQ(fs.Calls("mkdirat"), (Log{"mkdirat / x 0755"}));
  EXPECT_EQ(fs.Calls("getpwnam_r").size(), 0u);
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

// For /a/f/d the prefix names the path asked for, while the wrapped failure names the level that
// stopped the work, /a/f. The link /a/l leads nowhere, so its name is taken although no directory
// is there.
TEST(EnsureDirWritable, Failures) {
  const struct {
    const char* path;
    const char* user;
    const char* text;
    // True when creation failed, which wraps a path failure; false for the unknown account, whose
    // message wraps a failure of another kind.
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
    MaybeFailure s = ensureDirWritable(fs, c.path, c.user);
    ASSERT_TRUE(s) << c.path;
    ASSERT_TRUE(s->AsMessage()) << c.path;
    EXPECT_EQ(FailureText(*s), c.text);
    ASSERT_TRUE(s->AsMessage()->Wrapped);
    EXPECT_EQ(s->AsMessage()->Wrapped->AsPath() != nullptr, c.wrapped_path_failure) << c.path;
    EXPECT_EQ(fs.Calls("fchown").size(), 0u);
    // Holds for the unknown account too, where the directory was already resolved when the lookup
    // failed.
    EXPECT_EQ(fs.open_now, 0);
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
  fs.failures["fchown /x 501"] = {EPERM};
  MaybeFailure s = ensureDirWritable(fs, "/x", "bob");
  ASSERT_TRUE(s);
  // A path failure at the outermost level shows that no "can't create dir" message was put around
  // it.
  ASSERT_TRUE(s->AsPath());
  EXPECT_EQ(FailureText(*s), "chown /x: operation not permitted");
  EXPECT_TRUE(fs.Exists("/x"));
}

TEST(EnsureDirWritable, ThroughTheAccountsLinkToRootsDirectory) {
  // The account 501 owns /home/u and its link app to /etc, root's.
  FakeFileSystem fs;
  HomeWithLinks(fs);
  // Nothing made, nothing changed: as without the link.
  EXPECT_FALSE(ensureDirWritable(fs, "/home/u/app", ""));
  // Handing root's directory over is refused, as is making levels in it.
  MaybeFailure s = ensureDirWritable(fs, "/home/u/app", "bob");
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "chown /home/u/app: operation not permitted");
  MaybeFailure made = ensureDirWritable(fs, "/home/u/app/x", "");
  ASSERT_TRUE(made);
  EXPECT_EQ(FailureText(*made), "can't create dir /home/u/app/x: mkdir /home/u/app/x: operation not permitted");
  EXPECT_FALSE(fs.Exists("/etc/x"));
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}
