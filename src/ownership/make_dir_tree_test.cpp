#include "ownership/make_dir_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "failure_text.h"
#include "fake_trees.h"
#include "ownership/trust_rules.h"

using Log = std::vector<std::string>;

namespace {

// makeDirTree that keeps only the outcome; the directory it holds is closed.
MaybeFailure Make(FakeFileSystem& fs, const std::string& path, uint32_t mode = 0755, bool* untrusted = nullptr) {
  ResolvedPath made;
  MaybeFailure s = makeDirTree(fs, path, mode, &made);
  if (!s && untrusted) *untrusted = made.Untrusted;
  return s;
}

}  // namespace

TEST(MakeDirTree, CreatesMissingLevelsOutermostFirst) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  ResolvedPath made;
  EXPECT_FALSE(makeDirTree(fs, "/a/b/c", 0755, &made));
  EXPECT_EQ(fs.Calls("mkdirat"), (Log{"mkdirat /a b 0755", "mkdirat /a/b c 0755"}));
  // Each level is examined before it is created, and entered after.
  EXPECT_EQ(fs.Calls("open"), (Log{"open /", "open / a", "open /a b", "open /a b", "open /a/b c", "open /a/b c"}));
  EXPECT_TRUE(made.Entry.Fd.IsOpen());
  EXPECT_EQ(made.Entry.Info.Ino, static_cast<uint64_t>(fs.Find("/a/b/c")));
  EXPECT_FALSE(made.Untrusted);
  made = ResolvedPath();
  EXPECT_EQ(fs.open_now, 0);
}

TEST(MakeDirTree, ParentParts) {
  const struct {
    const char* path;
    Log made;
  } cases[] = {
      {"a//b", {"mkdirat . a 0755", "mkdirat ./a b 0755"}},  // relative, from the working directory /w, held
      {"/x", {"mkdirat / x 0755"}},
      {"/a/b//", {"mkdirat /a b 0755"}},  // trailing separators
      {"//n", {"mkdirat / n 0755"}},      // its parent part is the root, "/"
      {"/a/./b/../c", {"mkdirat /a b 0755", "mkdirat /a c 0755"}},  // ".." of the level just made: /a, held
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/a");
    fs.AddDir("/w");
    fs.SetCwd("/w");
    EXPECT_FALSE(Make(fs, c.path)) << c.path;
    EXPECT_EQ(fs.Calls("mkdirat"), c.made) << c.path;
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
  FakeFileSystem fs;
  fs.AddDir("/a");
  EXPECT_FALSE(Make(fs, "/a/./b/../c"));
  EXPECT_TRUE(fs.Exists("/a/c"));
}

TEST(MakeDirTree, ExistingDirectoryOrLinkToOneIsLeftAlone) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  fs.AddLink("/l", "/a");
  for (const char* path : {"/a", "/l", "/l/", "/a/.", "/"}) {
    ResolvedPath made;
    EXPECT_FALSE(makeDirTree(fs, path, 0700, &made)) << path;
    EXPECT_EQ(made.Entry.Info.Ino, static_cast<uint64_t>(fs.Find(std::string(path) == "/" ? "/" : "/a"))) << path;
  }
  EXPECT_EQ(fs.Calls("mkdirat").size(), 0u);
  EXPECT_EQ(fs.Mode("/a"), 0755u);
}

TEST(MakeDirTree, FailuresNameTheFailingLevel) {
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"/a/f", "mkdir /a/f: not a directory"},
      {"/a/f/d", "mkdir /a/f: not a directory"},
      {"/a/fl/d", "mkdir /a/fl: not a directory"},  // a link to a file
      {"/a/f//d", "mkdir /a/f/: file exists"},      // "/a/f/" cannot be examined, nor made
      {"/a/l", "mkdir /a/l: file exists"},          // a link to nothing
      {"/a/l/d", "mkdir /a/l: file exists"},
      {"/a/loop/d", "mkdir /a/loop: file exists"},
      {"", "mkdir : no such file or directory"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/a");
    fs.AddFile("/a/f");
    fs.AddLink("/a/fl", "f");
    fs.AddLink("/a/l", "/a/missing");
    fs.AddLink("/a/loop", "loop");
    MaybeFailure s = Make(fs, c.path);
    ASSERT_TRUE(s) << c.path;
    ASSERT_TRUE(s->AsPath()) << c.path;
    EXPECT_EQ(s->AsPath()->Op, PathOp::Mkdir);
    EXPECT_EQ(FailureText(*s), c.text);
    EXPECT_FALSE(fs.Exists("/a/missing")) << c.path;
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
}

TEST(MakeDirTree, LevelsAsLongAsThePathLimitAreRefused) {
  FakeFileSystem fs;
  fs.path_max = 8;  // paths of 8 bytes or more are refused
  fs.AddDir("/a");
  MaybeFailure s = Make(fs, "/a/bb/cc/dd");
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "mkdir /a/bb/cc: file name too long");
  EXPECT_TRUE(fs.Exists("/a/bb"));  // made before, as the path call would have
}

TEST(MakeDirTree, LongPathsCostCallsInProportionToTheirLevels) {
  for (size_t levels : {1000u, 10000u}) {
    FakeFileSystem fs;
    fs.path_max = 1u << 30;
    std::string path;
    for (size_t i = 0; i < levels; ++i) path += "/d";
    EXPECT_FALSE(Make(fs, path)) << levels;
    EXPECT_EQ(fs.Calls("mkdirat").size(), levels);
    EXPECT_LE(fs.log.size(), 6 * levels);
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(MakeDirTree, DirectoryMadeMeanwhileIsAccepted) {
  FakeFileSystem fs;
  fs.on_call = [&](const std::string& call) {
    if (call == "mkdirat / x 0755") fs.AddDir("/x");
  };
  EXPECT_FALSE(Make(fs, "/x"));
  EXPECT_EQ(fs.Calls("mkdirat").size(), 1u);
  EXPECT_TRUE(fs.Exists("/x"));
}

// A link that appears at a level between its examination and its mkdir is
// entered as lstat would examine it: followed only when a separator follows.
// Root's link to root's directory in root's directory, so that trust
// decides nothing.
TEST(MakeDirTree, LinkMadeMeanwhileIsFollowedOnlyBeforeASeparator) {
  const struct {
    const char* path;
    const char* failure;  // or null: made.Entry is the link's target
  } cases[] = {
      {"/var/new", "mkdir /var/new: file exists"},
      {"/var/new/", nullptr},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    HomeWithLinks(fs);
    fs.on_call = [&](const std::string& call) {
      if (call == "mkdirat /var new 0755") fs.AddLink("/var/new", "target");
    };
    ResolvedPath made;
    MaybeFailure s = makeDirTree(fs, c.path, 0755, &made);
    if (c.failure) {
      ASSERT_TRUE(s) << c.path;
      EXPECT_EQ(FailureText(*s), c.failure) << c.path;
    } else {
      ASSERT_FALSE(s) << c.path << ": " << FailureText(*s);
      EXPECT_EQ(made.Entry.Info.Ino, static_cast<uint64_t>(fs.Find("/var/target"))) << c.path;
      EXPECT_FALSE(made.Untrusted) << c.path;
    }
    made = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
}

TEST(MakeDirTree, ModeGoesThroughTheCreationMask) {
  FakeFileSystem fs;
  fs.SetUmask(077);
  EXPECT_FALSE(Make(fs, "/x/y"));
  EXPECT_EQ(fs.Mode("/x"), 0700u);
  EXPECT_EQ(fs.Mode("/x/y"), 0700u);
}

// See HomeWithLinks: /etc stands for a directory of root's outside.
TEST(MakeDirTree, LinksOnTheWay) {
  const struct {
    const char* what;
    const char* path;
    bool made;           // the levels below the link were created
    bool untrusted;      // what the result says of the way there
    const char* outside_new;  // must not exist afterwards, or null
  } cases[] = {
      {"root's link", "/var/l/new", true, false, nullptr},
      {"the account's link to its own directory", "/home/u/own/new", true, false, nullptr},
      {"the account's link to root's directory", "/home/u/app/new", false, false, "/etc/new"},
      {"the account's link on the way", "/home/u/app/x/new", false, false, "/etc/x"},
      {"the account's link to root's directory, nothing made", "/home/u/app", false, true, nullptr},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    HomeWithLinks(fs);
    bool untrusted = false;
    MaybeFailure s = Make(fs, c.path, 0755, &untrusted);
    if (c.made || c.untrusted) {
      EXPECT_FALSE(s) << c.what;
      EXPECT_EQ(untrusted, c.untrusted) << c.what;
    } else {
      ASSERT_TRUE(s && s->AsPath()) << c.what;
      EXPECT_EQ(s->AsPath()->Err, EPERM) << c.what;
      EXPECT_EQ(fs.Calls("mkdirat").size(), 0u) << c.what;
    }
    if (c.outside_new) {
      EXPECT_FALSE(fs.Exists(c.outside_new)) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

TEST(MakeDirTree, LevelSwappedForALinkAfterItWasMade) {
  // The account replaces the level just made with its link to root's
  // directory: the link is not what was made, and nothing is made beyond.
  for (const char* path : {"/home/u/new/deeper", "/home/u/new"}) {
    FakeFileSystem fs;
    fs.AddDir("/etc");
    fs.AddDir("/home");
    fs.AddDir("/home/u", 501);
    fs.on_call = [&](const std::string& call) {
      if (call == "open /home/u new" && fs.Exists("/home/u/new") && fs.Find("/home/u/new") > 0 &&
          fs.Calls("mkdirat /home/u new").size() == 1 && fs.Calls("open /home/u new").size() == 2) {
        fs.Move("/home/u/new", "/home/u/moved");
        fs.AddLink("/home/u/new", "/etc", 501);
      }
    };
    MaybeFailure s = Make(fs, path);
    ASSERT_TRUE(s) << path;
    EXPECT_EQ(FailureText(*s), "mkdir /home/u/new: file exists");
    EXPECT_FALSE(fs.Exists("/etc/deeper")) << path;
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(MakeDirTree, TheLevelEnteredMustBeTheOneMade) {
  // Between mkdirat and the entering of the level, the account renames
  // something else of the same parent over it (or makes the level itself
  // into something else): only an empty directory of root's with the mode
  // made, 0755 less the mask 022, is taken.
  const struct {
    const char* what;
    std::function<void(FakeFileSystem&)> swap;  // applied to /home/u/new
    const char* failure;                        // null: made and taken
  } cases[] = {
      {"nothing", [](FakeFileSystem&) {}, nullptr},
      {"root's directory with an entry",
       [](FakeFileSystem& fs) {
         fs.Remove("/home/u/new");
         fs.Move("/home/u/rootdir", "/home/u/new");
       },
       "mkdir /home/u/new: file exists"},
      {"root's empty directory of another mode",
       [](FakeFileSystem& fs) {
         fs.Remove("/home/u/new");
         fs.Move("/home/u/rootdir", "/home/u/new");
         fs.Remove("/home/u/new/f");
         fs.Chmod("/home/u/new", 0700);
       },
       "mkdir /home/u/new: file exists"},
      {"the account's empty directory",
       [](FakeFileSystem& fs) {
         fs.Remove("/home/u/new");
         fs.AddDir("/home/u/new", 501);
       },
       "mkdir /home/u/new: file exists"},
      {"a file of root's",
       [](FakeFileSystem& fs) {
         fs.Remove("/home/u/new");
         fs.AddFile("/home/u/new");
       },
       "mkdir /home/u/new: file exists"},
      {"the level made, given an entry", [](FakeFileSystem& fs) { fs.AddFile("/home/u/new/f"); },
       "mkdir /home/u/new: file exists"},
      {"the level made, its mode changed", [](FakeFileSystem& fs) { fs.Chmod("/home/u/new", 0777); },
       "mkdir /home/u/new: file exists"},
      {"gone", [](FakeFileSystem& fs) { fs.Remove("/home/u/new"); }, "mkdir /home/u/new: no such file or directory"},
  };
  for (const char* path : {"/home/u/new", "/home/u/new/deeper"}) {
    for (const auto& c : cases) {
      FakeFileSystem fs;
      fs.AddDir("/home");
      fs.AddDir("/home/u", 501);
      fs.AddDir("/home/u/rootdir");
      fs.AddFile("/home/u/rootdir/f");
      const uint64_t rootdir = static_cast<uint64_t>(fs.Find("/home/u/rootdir"));
      bool swapped = false;
      fs.on_call = [&](const std::string& call) {
        if (!swapped && fs.Calls("mkdirat /home/u new").size() == 1 && call == "open /home/u new") {
          swapped = true;
          c.swap(fs);
        }
      };
      ResolvedPath made;
      MaybeFailure s = makeDirTree(fs, path, 0755, &made);
      const std::string what = std::string(path) + ": " + c.what;
      EXPECT_TRUE(swapped) << what;
      if (c.failure) {
        ASSERT_TRUE(s) << what;
        EXPECT_EQ(FailureText(*s), c.failure) << what;
        EXPECT_FALSE(fs.Exists("/home/u/new/deeper")) << what;
      } else {
        EXPECT_FALSE(s) << what;
        EXPECT_NE(made.Entry.Info.Ino, rootdir) << what;
        EXPECT_FALSE(made.Untrusted) << what;
      }
      made = ResolvedPath();
      EXPECT_EQ(fs.open_now, 0) << what;
    }
  }
}

TEST(MakeDirTree, ALevelThatAlreadyExistedIsNotExaminedAsMade) {
  // Found, not made: today's rule, whoever's it is and whatever it holds.
  FakeFileSystem fs;
  fs.AddDir("/home");
  fs.AddDir("/home/u", 501);
  fs.AddDir("/home/u/there", 501);
  fs.Chmod("/home/u/there", 0700);
  fs.AddFile("/home/u/there/f");
  ResolvedPath made;
  EXPECT_FALSE(makeDirTree(fs, "/home/u/there", 0755, &made));
  EXPECT_EQ(fs.Calls("empty"), Log{});
  EXPECT_EQ(fs.Calls("creator"), Log{});
  made = ResolvedPath();
  // Made meanwhile by someone else: mkdirat fails, and the level is taken.
  fs.on_call = [&](const std::string& call) {
    if (call == "mkdirat /home/u late 0755") fs.AddDir("/home/u/late", 501);
  };
  EXPECT_FALSE(makeDirTree(fs, "/home/u/late", 0755, &made));
  EXPECT_EQ(made.Entry.Info.Uid, 501u);
}

TEST(MakeDirTree, LevelsMadeBeyondTheAccountsLinkCountAsItsOwn) {
  // /home/u/cache is the account's link to its own /srv/area/mine, in
  // root's /srv/area.
  const struct {
    const char* path;
    const char* failure;  // null: success
    bool untrusted;
    const char* leaf;     // what the result holds, on success
  } cases[] = {
      {"/home/u/cache/new/x/..", nullptr, false, "/srv/area/mine/new"},
      {"/home/u/cache/new/..", nullptr, false, "/srv/area/mine"},
      {"/home/u/cache/new/../..", nullptr, true, "/srv/area"},
      {"/home/u/cache/../x", "mkdir /home/u/cache/../x: operation not permitted", false, nullptr},
      {"/home/u/cache/new/../../x", "mkdir /home/u/cache/new/../../x: operation not permitted", false, nullptr},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/srv");
    fs.AddDir("/srv/area");
    fs.AddDir("/srv/area/mine", 501);
    fs.AddDir("/home");
    fs.AddDir("/home/u", 501);
    fs.AddLink("/home/u/cache", "/srv/area/mine", 501);
    ResolvedPath made;
    MaybeFailure s = makeDirTree(fs, c.path, 0755, &made);
    if (c.failure) {
      ASSERT_TRUE(s) << c.path;
      EXPECT_EQ(FailureText(*s), c.failure) << c.path;
      EXPECT_FALSE(fs.Exists("/srv/area/x")) << c.path;
      EXPECT_FALSE(fs.Exists("/srv/x")) << c.path;
    } else {
      ASSERT_FALSE(s) << c.path << ": " << FailureText(*s);
      EXPECT_EQ(made.Untrusted, c.untrusted) << c.path;
      EXPECT_EQ(made.Entry.Info.Ino, static_cast<uint64_t>(fs.Find(c.leaf))) << c.path;
    }
  }
}

// An entry only for what is made inside does not make its holder shared;
// the level made there takes it as an entry of its own, and its list, read
// after it is made, lets that account write it.
TEST(MakeDirTree, ALevelMadeTakesTheEntriesItsParentPassesOn) {
  using platform::AccessEntry;
  FakeFileSystem fs;
  fs.AddDir("/srv");
  fs.SetAccessList("/srv", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kGenericWrite,
                             platform::kOnlyInherit | platform::kDirectoryInherit},
                            {AccessEntry::kUser, 503, platform::kAllowEntry, platform::kAddFile, 0}});
  EXPECT_FALSE(Make(fs, "/srv/new"));
  const auto writers = [&fs](const std::string& path) {
    int fd = -1;
    AccessEntries acl;
    platform::FileInfo info;
    EXPECT_EQ(fs.OpenDirectory(platform::kAtCwd, path, true, &fd), 0) << path;
    EXPECT_EQ(fs.AccessList(fd, &acl), 0) << path;
    EXPECT_EQ(fs.Fstat(fd, &info), 0) << path;
    fs.Close(fd);
    return WhoMayWrite(info, acl).Users;
  };
  EXPECT_EQ(writers("/srv"), std::vector<uint32_t>{503});
  EXPECT_EQ(writers("/srv/new"), std::vector<uint32_t>{502});
}
