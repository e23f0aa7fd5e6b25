#include "ownership/resolve_path.h"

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

TEST(LinkIsTrusted, WhoCouldHavePutTheLinkThere) {
  const uint32_t root = 0, u = 501, v = 502;
  const struct {
    const char* what;
    uint32_t link, holder, holder_mode, target;
    bool trusted;
  } cases[] = {
      {"root's link in root's directory to root's", root, root, 0755, root, true},
      {"root's link in root's directory to the account's", root, root, 0755, u, true},
      {"the account's link in its directory to its own", u, u, 0755, u, true},
      {"the account's link in root's directory to its own", u, root, 0755, u, true},
      {"root's link in the account's directory to the account's", root, u, 0700, u, true},
      {"the account's link to root's", u, u, 0755, root, false},
      {"the account's link to another account's", u, u, 0755, v, false},
      {"root's link in the account's directory to root's (moved or hard-linked there)", root, u, 0755, root, false},
      {"root's link in another account's directory to the account's", root, v, 0755, u, false},
      {"the account's link in another account's directory", u, v, 0755, u, false},
      {"world-writable sticky root's: the account's link to its own", u, root, 01777, u, false},
      {"world-writable sticky root's: root's link", root, root, 01777, u, true},
      {"group-writable root's: the account's link to its own", u, root, 0775, u, false},
      {"group-writable root's: root's link", root, root, 0775, root, true},
      {"others may write, not group", u, root, 0757, u, false},
      {"group-writable, the account's: its link to its own", u, u, 0770, u, false},
      {"group-writable, the account's: root's link", root, u, 0775, u, false},
      {"set-id bits alone open nothing", u, u, 06755, u, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo link, holder, target;
    link.IsLink = true;
    link.Uid = c.link;
    holder.IsDir = true;
    holder.Uid = c.holder;
    holder.Mode = c.holder_mode;
    target.Uid = c.target;
    EXPECT_EQ(linkIsTrusted(link, holder, target), c.trusted) << c.what;
  }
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
void areaTree(FakeFileSystem& fs) {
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
      {"/tmp/rl/..", false, 0},                // after root's link, ".." is no transition
      {"/tmp/ul/", true, 0},
      {"/tmp/rl/", false, 0},
      {"/grp/ul/", true, 0},
      {"/grp/rl/area", false, 0},
      {"/proc/9/cwd", true, EPERM},            // never followed
      {"/proc/9/cwd/", true, EPERM},
      {"/proc/9/cwd/x", true, EPERM},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    areaTree(fs);
    ResolvedPath got;
    EXPECT_EQ(resolvePath(fs, c.path, true, &got), c.err) << c.path;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.path;
    if (c.err == EPERM) {
      EXPECT_EQ(fs.Calls("readlink"), std::vector<std::string>{}) << c.path;
    }
    got = ResolvedPath();
    EXPECT_EQ(fs.open_now, 0) << c.path;
  }
  // Not followed, a magic link is only an entry.
  FakeFileSystem fs;
  areaTree(fs);
  ResolvedPath itself;
  EXPECT_EQ(resolvePath(fs, "/proc/9/cwd", false, &itself), 0);
  EXPECT_FALSE(itself.Untrusted);
  EXPECT_TRUE(itself.LastIsLink);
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
      {"/tmp", "rl/", false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    areaTree(fs);
    fs.SetCwd(c.cwd);
    ResolvedPath got;
    ASSERT_EQ(resolvePath(fs, c.path, true, &got), 0) << c.cwd << " " << c.path;
    EXPECT_EQ(got.Untrusted, c.untrusted) << c.cwd << " " << c.path;
  }
  // Without a link nothing examines it.
  FakeFileSystem fs;
  areaTree(fs);
  fs.SetCwd("/home/u");
  ResolvedPath got;
  ASSERT_EQ(resolvePath(fs, "Library/Cloud", true, &got), 0);
  EXPECT_EQ(fs.Calls("fstatat"), std::vector<std::string>{});
}
