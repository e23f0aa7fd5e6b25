#include "ownership/resolve_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fake_fs.h"

namespace {

// /w is the working directory; /w/d holds a file f and a directory sub
// whose link up leads back to /w/d; links of every kind sit beside them.
void Tree(FakeFileSystem& fs) {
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
    Tree(fs);
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(fs, c.path, c.follow, &got), c.err) << c.path;
    if (c.reached) {
      EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(fs.Find(c.reached))) << c.path;
    }
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
}

TEST(ResolvePath, LimitsOfTheSystem) {
  FakeFileSystem fs;
  Tree(fs);
  fs.path_max = 8;
  ResolvedPath got;
  EXPECT_EQ(ResolvePath(fs, "d/sub/.", true, &got), 0);  // 7 bytes
  EXPECT_EQ(ResolvePath(fs, "d/sub/..", true, &got), ENAMETOOLONG);

  // A chain of links one longer than the system follows.
  FakeFileSystem chain;
  chain.max_links = 3;
  chain.AddDir("/d");
  chain.AddLink("/c3", "/d");
  chain.AddLink("/c2", "c3");
  chain.AddLink("/c1", "c2");
  chain.AddLink("/c0", "c1");
  ResolvedPath end;
  EXPECT_EQ(ResolvePath(chain, "/c1", true, &end), 0);
  end = ResolvedPath();
  EXPECT_EQ(ResolvePath(chain, "/c0", true, &end), ELOOP);
  EXPECT_EQ(chain.open_now, 0);
}

TEST(ResolvePath, ADeviceIsHeldByItsDirectoryAndName) {
  FakeFileSystem fs;
  Tree(fs);
  fs.AddDevice("/w/d/tty");
  ResolvedPath got;
  ASSERT_EQ(ResolvePath(fs, "d/tty", true, &got), 0);
  EXPECT_FALSE(got.Entry.Fd.IsOpen());
  EXPECT_TRUE(got.Entry.Info.Unopenable);
  EXPECT_EQ(got.Entry.Name, "tty");
  EXPECT_TRUE(got.Entry.Dir.IsOpen());
}

namespace {

// The account u (501) owns /home/u; root owns /, /home, /srv, /srv/area,
// /srv/area/victim, and u owns /srv/area/mine with sub. Links:
//   /home/u/cache   -> /srv/area/mine          u's, to its own, in root's area
//   /home/u/up      -> ../../srv/area/mine     u's, its text passes root's
//   /home/u/Dropbox -> /home/u/Library/Cloud/Dropbox   u's, absolute
//   /home/u/moved   -> ../../srv               root's, moved into u's home
//   /home/u/keep    -> Library                 root's, to u's own
//   /tmp (1777) and /grp (0775, root's): u's link ul -> /home/u/Library,
//   root's link rl -> /srv
//   /proc/9/cwd     -> /srv/area/victim        root's, a magic link
//   /srv/area/mine/back -> ../../../home/u/Library  u's, up through root's
//   /home/u/nest    -> cache/../mine           u's, ".." after its link inside
void AreaTree(FakeFileSystem& fs) {
  fs.AddDir("/srv");
  fs.AddDir("/srv/area");
  fs.AddDir("/srv/area/victim");
  fs.AddDir("/srv/area/mine", 501);
  fs.AddDir("/srv/area/mine/sub", 501);
  fs.AddDir("/home");
  fs.AddDir("/home/u", 501);
  fs.AddDir("/home/u/Library", 501);
  fs.AddDir("/home/u/Library/Cloud", 501);
  fs.AddDir("/home/u/Library/Cloud/Dropbox", 501);
  fs.AddLink("/home/u/cache", "/srv/area/mine", 501);
  fs.AddLink("/home/u/up", "../../srv/area/mine", 501);
  fs.AddLink("/home/u/Dropbox", "/home/u/Library/Cloud/Dropbox", 501);
  fs.AddLink("/home/u/moved", "../../srv");
  fs.AddLink("/home/u/keep", "Library");
  for (const char* d : {"/tmp", "/grp"}) {
    fs.AddDir(d);
    fs.Chmod(d, std::string(d) == "/tmp" ? 01777 : 0775);
    fs.AddLink(std::string(d) + "/ul", "/home/u/Library", 501);
    fs.AddLink(std::string(d) + "/rl", "/srv");
  }
  fs.AddDir("/proc");
  fs.AddDir("/proc/9");
  fs.AddMagicLink("/proc/9/cwd", "/srv/area/victim");
  fs.AddLink("/srv/area/mine/back", "../../../home/u/Library", 501);
  fs.AddLink("/home/u/nest", "cache/../mine", 501);
  // The account's directories where others than root may put names.
  fs.AddDir("/tmp/ud", 501);
  fs.AddDir("/grp/ud", 501);
  fs.AddDir("/srv/listed");
  fs.Chmod("/srv/listed", 0700);
  fs.SetAccessList("/srv/listed", {{platform::AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddSubdirectory}});
  fs.AddDir("/srv/listed/ud", 501);
  // Root's directory in the account's home, which the account may rename
  // and replace: whatever root's links in it say, the account chose them.
  fs.AddDir("/home/u/D");
  fs.AddDir("/home/u/D/sub");
  fs.AddLink("/home/u/D/cur", "/srv/area/victim");
  fs.AddLink("/home/u/D/own", "/home/u/Library");
  fs.AddLink("/home/u/D/rel", "sub/l2");
  fs.AddLink("/home/u/D/sub/l2", "/srv/area/victim");
  fs.AddLink("/srv/jump", "/home/u/D/cur");
  fs.AddLink("/srv/mine", "area/mine");
  // Root's directories in the shared one, each root's alone to write.
  fs.AddDir("/tmp/Docs");
  fs.AddDir("/tmp/Docs/Docs");
  fs.AddLink("/tmp/Docs/Docs/cache", "/srv");
  // Root's link on root's chain to a shared directory, as /tmp on a Mac.
  fs.AddDir("/private");
  fs.AddDir("/private/tmp");
  fs.Chmod("/private/tmp", 01777);
  fs.AddDir("/private/tmp/ud2", 501);
  fs.AddLink("/tmpl", "private/tmp");
}

}  // namespace

TEST(ResolvePath, WaysAnAccountCouldHaveLaid) {
  const struct {
    const char* path;
    bool untrusted;
    int err;
  } cases[] = {
      {"/home/u/cache/", false, 0},
      {"/home/u/cache/sub/..", false, 0},      // back to its own directory
      {"/home/u/cache/..", true, 0},           // leaves its own for root's
      {"/home/u/cache/../victim", true, 0},
      {"/home/u/cache/sub/../..", true, 0},
      {"/home/u/up/", false, 0},               // ".." of its own text counts for nothing
      {"/home/u/up/..", true, 0},
      {"/home/u/cache/back/", false, 0},       // a later link's own text too
      {"/home/u/cache/back/..", false, 0},     // /home/u
      {"/home/u/nest/", true, 0},              // its text's ".." after its link inside
      {"/home/u/Dropbox/", false, 0},          // passes root's / and /home
      {"/home/u/Dropbox/..", false, 0},        // its own Cloud
      {"/home/u/Dropbox/../../..", false, 0},  // /home/u
      {"/home/u/Dropbox/../../../..", true, 0},
      {"/home/u/moved/", true, 0},
      {"/home/u/moved/area", true, 0},
      {"/home/u/keep/", false, 0},
      {"/home/u/keep/..", false, 0},
      {"/home/u/keep/../..", true, 0},         // root's link, placed in the account's directory
      {"/tmp/rl/..", true, 0},                 // root's links too: anyone may have put them in a shared directory
      {"/tmp/ul/", true, 0},
      {"/tmp/rl/", true, 0},
      {"/grp/ul/", true, 0},
      {"/grp/rl/area", true, 0},
      // A directory others could have put in place of what root laid there
      // (a link whose ".." leads elsewhere): its ".." is theirs to choose.
      {"/tmp/ud/", false, 0},
      {"/tmp/ud/..", true, 0},
      {"/grp/ud/..", true, 0},
      {"/srv/listed/ud/..", true, 0},          // an access list lets the account add it
      {"/srv/area/mine/..", false, 0},         // only root could have put it there
      {"/srv/area/mine/sub/..", false, 0},     // back in the account's own
      {"/home/u/Library/Cloud/../..", false, 0},
      {"/home/u/Library/../..", true, 0},      // the account's ".." chose /home/u; the next leaves it
      // Who could have put each level where the path meets it, back to /.
      {"/home/u/D/cur/", true, 0},             // root's link, but in what the account placed
      {"/home/u/D/cur/..", true, 0},
      {"/home/u/D/own/", false, 0},            // to the account's own
      {"/home/u/D/own/..", false, 0},          // /home/u, the account's
      {"/home/u/D/own/../../u", true, 0},      // bound to the account's directories
      {"/home/u/D/rel/", true, 0},             // its text goes on with its directory's record
      {"/home/u/D/sub/l2/", true, 0},          // two levels below what the account placed
      {"/srv/jump/", true, 0},                 // an absolute text begins at / with root's, then meets D
      {"/srv/mine/", false, 0},                // root's chain
      {"/srv/mine/sub/..", false, 0},
      {"/tmp/Docs/Docs/cache/", true, 0},      // root's alone to write, but below a shared directory
      {"/tmpl/", false, 0},                    // root's link on root's chain
      {"/tmpl/ud2/", false, 0},
      {"/tmpl/ud2/..", true, 0},               // anyone could have put ud2 there
      {"/proc/9/cwd", true, EPERM},            // never followed
      {"/proc/9/cwd/", true, EPERM},
      {"/proc/9/cwd/x", true, EPERM},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    AreaTree(fs);
    ResolvedPath got;
    EXPECT_EQ(ResolvePath(fs, c.path, true, &got), c.err) << c.path;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.path;
    if (c.err == EPERM) {
      EXPECT_EQ(fs.Calls("readlink"), std::vector<std::string>{}) << c.path;
    }
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
  // Not followed, it is still an element on a descriptor file system.
  FakeFileSystem fs;
  AreaTree(fs);
  ResolvedPath itself;
  EXPECT_EQ(ResolvePath(fs, "/proc/9/cwd", false, &itself), EPERM);
  EXPECT_TRUE(itself.Untrusted);
}

TEST(ResolvePath, TheWorkingDirectoryIsExaminedWhenItHoldsALink) {
  const struct {
    const char* cwd;
    const char* path;
    bool untrusted;
  } cases[] = {
      {"/home/u", "moved/", true},  // root's link in the account's working directory
      {"/home/u", "keep/", false},
      {"/home/u", "cache/..", true},
      {"/tmp", "ul/", true},
      {"/tmp", "rl/", true},
      {"/srv", "area/mine/../victim", false},  // ".." back to the level it came from
      {"/srv/area", "..", true},               // above the working directory: nothing to return to
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    AreaTree(fs);
    fs.SetCwd(c.cwd);
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(fs, c.path, true, &got), 0) << c.cwd << " " << c.path;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.cwd << " " << c.path;
  }
  // Without a link nothing examines it by name: it is opened, held as the
  // first level.
  FakeFileSystem fs;
  AreaTree(fs);
  fs.SetCwd("/home/u");
  ResolvedPath got;
  ASSERT_EQ(ResolvePath(fs, "Library/Cloud", true, &got), 0);
  EXPECT_EQ(fs.Calls("fstatat"), std::vector<std::string>{});
}

namespace {

// The account u (501) owns /home/u with a, Documents, data and notes.txt,
// and /tmp/mine in the shared /tmp (1777); the third account 4242 owns
// /tmp/third, a directory with Documents (0700) and notes.txt in it. Root's
// link /srv/l leads to the account's /home/u/data.
void MovingTree(FakeFileSystem& fs) {
  fs.AddDir("/home");
  fs.AddDir("/home/u", 501);
  for (const char* d : {"/home/u/a", "/home/u/Documents", "/home/u/data"}) fs.AddDir(d, 501);
  fs.AddFile("/home/u/notes.txt", 501);
  fs.AddDir("/tmp");
  fs.Chmod("/tmp", 01777);
  fs.AddDir("/tmp/mine", 501);
  fs.AddDir("/tmp/third", 4242);
  fs.AddDir("/tmp/third/Documents", 4242);
  fs.AddFile("/tmp/third/notes.txt", 4242);
  fs.AddDir("/srv");
  fs.AddLink("/srv/l", "/home/u/data");
}

}  // namespace

TEST(ResolvePath, DotDotReturnsWhereItCameFromOrIsUntrusted) {
  const struct {
    const char* what;
    const char* path;
    const char* move_at;  // the call before which the account moves `from` to `to`
    const char* from;
    const char* to;
    bool untrusted;
    const char* reached;  // what the kernel's walk would have reached
  } cases[] = {
      {"nothing moves", "/home/u/a/../Documents", nullptr, nullptr, nullptr, false, "/home/u/Documents"},
      {"a directory entered by name moves away before its ..", "/home/u/a/../Documents", "open /home/u/a ..",
       "/home/u/a", "/tmp/third/a", true, "/tmp/third/Documents"},
      {"... and as the last element", "/home/u/a/..", "open /home/u/a ..", "/home/u/a", "/tmp/third/a", true,
       "/tmp/third"},
      {"... before a file", "/home/u/a/../notes.txt", "open /home/u/a ..", "/home/u/a", "/tmp/third/a", true,
       "/tmp/third/notes.txt"},
      {"the target of root's link moves away", "/srv/l/../Documents", "open /home/u/data ..", "/home/u/data",
       "/tmp/third/data", true, "/tmp/third/Documents"},
      {"root's link, nothing moves", "/srv/l/../Documents", nullptr, nullptr, nullptr, false, "/home/u/Documents"},
      {"a move elsewhere on the way changes nothing", "/home/u/a/../Documents", "open /home/u/a ..", "/tmp/mine",
       "/home/u/mine", false, "/home/u/Documents"},
      {".. at / stays there", "/../home/u/../../..", nullptr, nullptr, nullptr, false, "/"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    MovingTree(fs);
    bool moved = false;
    fs.on_call = [&](const std::string& call) {
      if (c.move_at && !moved && call == c.move_at) {
        moved = true;
        fs.Move(c.from, c.to);
      }
    };
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(fs, c.path, true, &got), 0) << c.what;
    EXPECT_EQ(moved, c.move_at != nullptr) << c.what;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.what;
    EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(fs.Find(c.reached))) << c.what;
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// Inode numbers repeat across volumes: a ".." that lands on another
// volume's directory with the number of the level it left is elsewhere.
TEST(ResolvePath, DotDotOntoAnotherVolumesSameNumberIsElsewhere) {
  FakeFileSystem fs;
  MovingTree(fs);
  fs.SetIdentity("/tmp/third", 99, static_cast<uint64_t>(fs.Find("/home/u")));
  bool moved = false;
  fs.on_call = [&](const std::string& call) {
    if (!moved && call == "open /home/u/a ..") {
      moved = true;
      fs.Move("/home/u/a", "/tmp/third/a");
    }
  };
  ResolvedPath got;
  ASSERT_EQ(ResolvePath(fs, "/home/u/a/..", true, &got), 0);
  EXPECT_TRUE(moved);
  EXPECT_TRUE(got.Untrusted);
  EXPECT_EQ(got.Entry.Info.Dev, 99u);
}

TEST(ResolvePath, DeepPathsHoldBoundedLevels) {
  // 70 levels below /: the deepest kHeldLevels are held, so 63 ".." steps
  // return through held levels and one more reaches a level given up.
  FakeFileSystem fs;
  std::string deep;
  for (int i = 0; i < 70; ++i) {
    deep += "/d";
    fs.AddDir(deep);
  }
  ASSERT_EQ(kHeldLevels, 64u);
  std::string up;
  for (int i = 0; i < 63; ++i) up += "/..";
  const struct {
    std::string path;
    int open_limit;
    bool untrusted;
  } cases[] = {
      {deep, -1, false},
      {deep + up, -1, false},
      {deep + up + "/..", -1, true},
      // Short of descriptors, fewer are held: the path itself still resolves.
      {deep, 3, false},
      {deep + "/..", 3, false},
      {deep + "/../../..", 3, true},
  };
  for (const auto& c : cases) {
    fs.open_limit = c.open_limit;
    fs.open_most = 0;
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(fs, c.path, true, &got), 0) << c.path.size() << " " << c.open_limit;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.path.size() << " " << c.open_limit;
    EXPECT_LE(fs.open_most, c.open_limit < 0 ? 65 : c.open_limit);
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(ResolvePath, ElementsOnADescriptorFileSystemAreRefused) {
  // /dev is root's; /dev/fd holds descriptor nodes, 3 reporting what the
  // account's own file is, as macOS's do; /dev/stdin leads there.
  const struct {
    const char* cwd;
    const char* path;
    bool follow;
  } cases[] = {
      {"/", "/dev/fd/3", true}, {"/", "/dev/fd/3", false}, {"/", "/dev/fd", true}, {"/", "/dev/fd/", true},
      {"/", "/dev/stdin", true}, {"/", "/dev/../dev/fd/3", true}, {"/dev/fd", "3", true}, {"/dev/fd", ".", true},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/home");
    fs.AddDir("/home/u", 501);
    fs.AddFile("/home/u/own", 501);
    fs.AddDir("/dev");
    fs.AddDescriptorDir("/dev/fd");
    fs.AddDescriptorNode("/dev/fd/3", "/home/u/own");
    fs.AddLink("/dev/stdin", "fd/3");
    fs.SetCwd(c.cwd);
    ResolvedPath got;
    EXPECT_EQ(ResolvePath(fs, c.path, c.follow, &got), EPERM) << c.path;
    EXPECT_TRUE(got.Untrusted) << c.path;
    // Refused at its directory: the node itself is never opened, which
    // would give what it stands for.
    EXPECT_EQ(fs.Calls("open /dev/fd 3"), std::vector<std::string>{}) << c.path;
    EXPECT_EQ(fs.Calls("open . 3"), std::vector<std::string>{}) << c.path;
  }
  // The same node's file by its own name is the account's file.
  FakeFileSystem fs;
  fs.AddDir("/home");
  fs.AddDir("/home/u", 501);
  fs.AddFile("/home/u/own", 501);
  fs.AddDir("/dev");
  ResolvedPath got;
  ASSERT_EQ(ResolvePath(fs, "/home/u/own", true, &got), 0);
  EXPECT_FALSE(got.Untrusted);
}

// A level given up (beyond the levels held, or short of descriptors) takes
// nothing of the record of those below it: a link or a ".." far below a
// shared directory is still one anyone could have placed. (A link's text
// opens more than a process short of descriptors has left: ".." then.)
TEST(ResolvePath, TheRecordOutlivesTheLevelsGivenUp) {
  const struct {
    const char* what;
    const char* top;
    size_t depth;
    int open_limit;
    bool untrusted;
  } cases[] = {
      {"beyond the levels held", "/tmp", kHeldLevels + 6, -1, true},
      {"short of descriptors", "/tmp", 12, 6, true},
      {"root's chain beyond the levels held", "/srv", kHeldLevels + 6, -1, false},
      {"root's chain short of descriptors", "/srv", 12, 6, false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/tmp");
    fs.Chmod("/tmp", 01777);
    fs.AddDir("/srv");
    fs.AddDir("/target");
    std::string path = c.top;
    for (size_t i = 0; i < c.depth; ++i) {
      path += "/d";
      fs.AddDir(path);
    }
    fs.AddLink(path + "/l", "/target");
    fs.open_limit = c.open_limit;
    ResolvedPath got;
    const std::string end = c.open_limit < 0 ? "/l/" : "/..";
    ASSERT_EQ(ResolvePath(fs, path + end, true, &got), 0) << c.what;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.what;
  }
}

TEST(ResolvePath, AccessListsOfTheLinksDirectoryAndOfTheLinkCount) {
  using platform::AccessEntry;
  const AccessEntry add_file{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddFile};
  const struct {
    const char* what;
    std::vector<AccessEntry> dir, link;
    bool untrusted;
  } cases[] = {
      {"no list", {}, {}, false},
      {"another account may add to the directory", {add_file}, {}, true},
      {"... or remove from it", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kDeleteChild}}, {}, true},
      {"... or change its list", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kWriteSecurity}}, {}, true},
      {"... or take it", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kTakeOwnership}}, {}, true},
      {"a group may add", {{AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kAddSubdirectory}}, {}, true},
      {"a principal nobody can name", {{AccessEntry::kUnknown, 0, platform::kAllowEntry, platform::kAddFile}}, {}, true},
      {"a deny entry grants nothing", {{AccessEntry::kUser, 502, platform::kDenyEntry, platform::kAddFile}}, {}, false},
      {"reading grants nothing here", {{AccessEntry::kUser, 502, platform::kAllowEntry, 0}}, {}, false},
      {"the target's owner may add", {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddFile}}, {}, false},
      {"another account may delete the link itself", {}, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kDelete}}, true},
      {"deleting the directory itself is not writing it, but moves it",
       {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kDelete}},
       {},
       true},
      // Every bit as the kernel keeps it, read as the kernel evaluates it.
      {"generic write alone", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kGenericWrite}}, {}, true},
      {"generic all", {{AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kGenericAll}}, {}, true},
      {"a bit nobody names", {{AccessEntry::kUser, 502, platform::kAllowEntry, uint64_t{1} << 26}}, {}, true},
      {"generic write on the link itself", {}, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kGenericWrite}},
       true},
      {"an inherit-only grant is for what is made inside", {{AccessEntry::kUser, 502, platform::kAllowEntry,
        platform::kGenericAll, platform::kOnlyInherit | platform::kDirectoryInherit}}, {}, false},
      {"an inherit-only delete of the link", {}, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kDelete,
        platform::kOnlyInherit}}, false},
      {"an inherited grant is the directory's own", {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddFile,
        platform::kInheritedEntry}}, {}, true},
      {"a deny of generic all", {{AccessEntry::kUser, 502, platform::kDenyEntry, platform::kGenericAll}}, {}, false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddDir("/home");
    fs.AddDir("/home/u", 501);
    fs.AddDir("/srv");
    fs.AddLink("/srv/l", "/home/u");
    fs.SetAccessList("/srv", c.dir);
    fs.SetAccessList("/srv/l", c.link);
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(fs, "/srv/l/", true, &got), 0) << c.what;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.what;
  }
}

TEST(ResolvePath, AFailedStepStandsWhereItStood) {
  // The link's text climbs out of /a/b and then finds nothing: the
  // resolution stands in /a/b again, whose ".." is still checked against /a.
  for (const char* text : {"../../nothing", "/a/nothing", "../b/../x/y"}) {
    FakeFileSystem fs;
    fs.AddDir("/a");
    fs.AddDir("/a/b");
    fs.AddLink("/a/b/l", text);
    PathResolver resolver(fs);
    bool was_link = false;
    ASSERT_EQ(resolver.Start("/"), 0);
    ASSERT_EQ(resolver.Step("a", kFollowLink | kMustBeDir, &was_link), 0);
    ASSERT_EQ(resolver.Step("b", kFollowLink | kMustBeDir, &was_link), 0);
    EXPECT_EQ(resolver.Step("l", kFollowLink | kMustBeDir, &was_link), ENOENT) << text;
    EXPECT_TRUE(was_link) << text;
    EXPECT_EQ(resolver.Here().Ino, static_cast<uint64_t>(fs.Find("/a/b"))) << text;
    ASSERT_EQ(resolver.Step("..", kFollowLink | kMustBeDir, &was_link), 0) << text;
    EXPECT_EQ(resolver.Here().Ino, static_cast<uint64_t>(fs.Find("/a"))) << text;
    EXPECT_FALSE(resolver.Untrusted()) << text;
  }
}

// On a volume that does not vouch for its owners, every link is untrusted
// and a device refused, whatever owners and modes its entries show: the
// same tree resolves as trusted where the volume vouches. The volume is
// asked where the device changes.
TEST(ResolvePath, OnAVolumeThatDoesNotVouch) {
  using platform::BlockDevice;
  using platform::BlockDeviceKind;
  using platform::SystemKind;
  using platform::VolumeFacts;
  constexpr uint64_t kImage = 7;
  const auto loop_of = [](uint32_t uid) {
    return [uid](VolumeFacts* v) {
      BlockDevice d;
      d.Kind = BlockDeviceKind::Loop;
      d.BackingFound = true;
      d.BackingUid = uid;
      d.BackingMode = 0600;
      v->Stack = {d};
    };
  };
  const struct {
    const char* what;
    SystemKind kind;
    std::function<void(VolumeFacts*)> facts;
    bool vouches;
  } volumes[] = {
      {"a fixed disk", SystemKind::Linux, [](VolumeFacts*) {}, true},
      {"a loop of root's image", SystemKind::Linux, loop_of(0), true},
      {"a loop of the account's image", SystemKind::Linux, loop_of(501), false},
      {"a removable disk", SystemKind::Linux, [](VolumeFacts* v) { v->Stack[0].Removable = true; }, false},
      {"nbd", SystemKind::Linux, [](VolumeFacts* v) { v->Stack[0].Kind = BlockDeviceKind::Nbd; }, false},
      {"udisks mounted it for a user", SystemKind::Linux, [](VolumeFacts* v) { v->UdisksMount = true; }, false},
      {"its stack unknown", SystemKind::Linux, [](VolumeFacts* v) { v->StackKnown = false; }, false},
      {"macOS: root mounted it", SystemKind::Macos, [](VolumeFacts*) {}, true},
      {"macOS: the account mounted it", SystemKind::Macos, [](VolumeFacts* v) { v->Owner = 501; }, false},
      {"macOS: mounted ignoring owners", SystemKind::Macos,
       [](VolumeFacts* v) { v->Flags |= platform::kMacosMountIgnoreOwnership; }, false},
  };
  const struct {
    const char* path;
    bool untrusted_there;  // on a volume that does not vouch
    int err_there;
    bool untrusted_anyway;  // on any volume
  } paths[] = {
      {"/mnt/App/Data/", true, 0, false},           // root's link there, last
      {"/mnt/App/Data/sub", true, 0, false},        // and in the middle
      // The account's link to root's mount point: never trusted.
      {"/home/u/Library/App/Data/", true, 0, true},
      {"/mnt/App/abs/secret", true, 0, false},      // root's link to root's outside, in the middle
      {"/mnt/App", false, 0, false},                // no link of the volume's on the way
      {"/mnt/App/tty", true, EPERM, false},         // a device there
      {"/outside/sub", false, 0, false},            // elsewhere, as ever
  };
  for (const auto& v : volumes) {
    for (const auto& p : paths) {
      FakeFileSystem fs;
      fs.kind = v.kind;
      fs.log_volumes = true;
      fs.AddDir("/outside");
      fs.AddDir("/outside/sub");
      fs.AddFile("/outside/secret");
      fs.AddDir("/home");
      fs.AddDir("/home/u", 501);
      fs.AddLink("/home/u/Library", "/mnt", 501);
      fs.AddDir("/mnt");  // the image's root, root's by its word
      fs.SetIdentity("/mnt", kImage, 1);
      fs.AddDir("/mnt/App");
      fs.AddLink("/mnt/App/Data", "/outside");
      fs.AddLink("/mnt/App/abs", "/outside");
      fs.AddDevice("/mnt/App/tty");
      fs.volume_answer = [&](uint64_t dev, VolumeFacts* facts) {
        if (dev == kImage) v.facts(facts);
      };
      const std::string what = std::string(v.what) + ": " + p.path;
      ResolvedPath got;
      EXPECT_EQ(ResolvePath(fs, p.path, true, &got), v.vouches ? 0 : p.err_there) << what;
      EXPECT_EQ(got.Untrusted, p.untrusted_anyway || (!v.vouches && p.untrusted_there)) << what;
      // Asked at the start and where the path enters the volume, not at
      // each step inside it.
      EXPECT_EQ(fs.Calls("volume /mnt").size() + fs.Calls("volume /home/u/Library").size(),
                std::string(p.path).rfind("/outside", 0) == 0 ? 0u : 1u)
          << what;
    }
  }
}
