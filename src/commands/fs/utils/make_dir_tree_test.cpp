/*
 * Checks makeDirTree by the calls it makes as well as by the directories it leaves. FakeFileSystem
 * logs calls as text, and comparing the whole log pins their order: stat from the full path
 * outward, then mkdir from the outermost missing level inward. Interrupted calls and a competing
 * creator are scripted by that same text, octal mode included.
 */
#include "commands/fs/utils/make_dir_tree.h"

#include <gtest/gtest.h>

#include "platform/fake_fs.h"

using Log = std::vector<std::string>;

TEST(MakeDirTree, CreatesMissingLevelsOutermostFirst) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  EXPECT_FALSE(makeDirTree(fs, "/a/b/c", 0755));
  EXPECT_EQ(fs.log, (Log{"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b 0755", "mkdir /a/b/c 0755"}));
  EXPECT_TRUE(fs.Exists("/a/b/c"));
}

TEST(MakeDirTree, ParentParts) {
  {
    // The parent of "a//b" is "a/", whose own parent part is empty.
    FakeFileSystem fs;
    EXPECT_FALSE(makeDirTree(fs, "a//b", 0755));
    EXPECT_EQ(fs.log, (Log{"stat a//b", "stat a/", "mkdir a/ 0755", "mkdir a//b 0755"}));
  }
  {
    FakeFileSystem fs;
    EXPECT_FALSE(makeDirTree(fs, "/x", 0755));
    // The element of "/x" begins at byte 1 and a parent is examined only when j > 1, so "/" is
    // never asked about.
    EXPECT_EQ(fs.log, (Log{"stat /x", "mkdir /x 0755"}));
  }
  {
    // Trailing separators stay in the text given to mkdir.
    FakeFileSystem fs;
    fs.AddDir("/a");
    EXPECT_FALSE(makeDirTree(fs, "/a/b//", 0755));
    // Here i drops from 6 to 4 and j to 3, so the parent is the first 2 bytes, "/a".
    EXPECT_EQ(fs.log, (Log{"stat /a/b//", "stat /a", "mkdir /a/b// 0755"}));
  }
}

TEST(MakeDirTree, DotElementIsAcceptedAfterMkdirRefusesIt) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  EXPECT_FALSE(makeDirTree(fs, "/a/b/.", 0755));
  EXPECT_EQ(fs.log, (Log{"stat /a/b/.", "stat /a/b", "stat /a", "mkdir /a/b 0755", "mkdir /a/b/. 0755",
                         "lstat /a/b/."}));
}

TEST(MakeDirTree, ExistingDirectoryOrLinkToOneIsLeftAlone) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  fs.AddLink("/l", "/a");
  // The requested 0700 must not reach a directory that already exists; /a keeps its 0755.
  EXPECT_FALSE(makeDirTree(fs, "/a", 0700));
  EXPECT_FALSE(makeDirTree(fs, "/l", 0700));
  EXPECT_EQ(fs.log, (Log{"stat /a", "stat /l"}));
  EXPECT_EQ(fs.Mode("/a"), 0755u);
}

TEST(MakeDirTree, FailuresNameTheFailingLevel) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  fs.AddFile("/a/f");
  fs.AddLink("/a/l", "/a/missing");
  // For "/a/f/d" the recursion stops at the file and its failure is passed up unchanged. For
  // "/a/l" stat follows the dangling link and fails, mkdir finds the name taken, and lstat sees a
  // link rather than a directory, so mkdir's error stands.
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"/a/f", "mkdir /a/f: not a directory"},
      {"/a/f/d", "mkdir /a/f: not a directory"},
      {"/a/l", "mkdir /a/l: file exists"},
      {"", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    Status s = makeDirTree(fs, c.path, 0755);
    ASSERT_TRUE(s) << c.path;
    ASSERT_TRUE(s->AsPath()) << c.path;
    EXPECT_EQ(s->AsPath()->Op, "mkdir");
    EXPECT_EQ(s->Text(), c.text);
  }
  EXPECT_FALSE(fs.Exists("/a/missing"));
}

TEST(MakeDirTree, DirectoryMadeMeanwhileIsAccepted) {
  FakeFileSystem fs;
  fs.on_call = [&](const std::string& call) {
    if (call == "mkdir /x 0755") fs.AddDir("/x");
  };
  EXPECT_FALSE(makeDirTree(fs, "/x", 0755));
  EXPECT_EQ(fs.log, (Log{"stat /x", "mkdir /x 0755", "lstat /x"}));
}

TEST(MakeDirTree, InterruptedCallsAreRepeated) {
  FakeFileSystem fs;
  // Each queued EINTR uses up one call: two make three stats, and one makes two mkdirs.
  fs.failures["stat /x"] = {EINTR, EINTR};
  fs.failures["mkdir /x 0755"] = {EINTR};
  EXPECT_FALSE(makeDirTree(fs, "/x", 0755));
  EXPECT_EQ(fs.log, (Log{"stat /x", "stat /x", "stat /x", "mkdir /x 0755", "mkdir /x 0755"}));
  EXPECT_TRUE(fs.Exists("/x"));
}

TEST(MakeDirTree, ModeGoesThroughTheCreationMask) {
  FakeFileSystem fs;
  fs.SetUmask(077);
  EXPECT_FALSE(makeDirTree(fs, "/x/y", 0755));
  EXPECT_EQ(fs.Mode("/x"), 0700u);
  EXPECT_EQ(fs.Mode("/x/y"), 0700u);
}
