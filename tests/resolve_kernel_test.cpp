// The tool's own path resolution against the kernel's: for each path of a
// scratch tree full of links, resolving it element by element must reach the
// object stat (or lstat) reaches, or fail with the error number they fail
// with. Run in the scratch directory, so relative paths start there.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "ownership/make_dir_tree.h"
#include "ownership/resolve_path.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#include "system_calls.h"

namespace {

// stat (`follow`) or lstat of `path`: 0 or the error number. A lookup that
// the kernel restarts, because its lock-free walk met a mount or unmount
// anywhere on the machine (other tests make them), goes on counting the
// links the abandoned walk followed: a path of more than 20 links can then
// read ELOOP once. Only a path that reads ELOOP every time has too many.
int kernelStat(const std::string& path, bool follow, struct stat* st) {
  int err = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    err = (follow ? stat(path.c_str(), st) : lstat(path.c_str(), st)) == 0 ? 0 : errno;
    if (err != ELOOP) break;
  }
  return err;
}

class ResolveLikeTheKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(Succeeds(getcwd(cwd_, sizeof cwd_)));
    const std::string d = dir_.path();
    ASSERT_TRUE(MakeDir(d + "/d"));
    ASSERT_TRUE(MakeFile(d + "/d/f"));
    ASSERT_TRUE(MakeDir(d + "/d/sub"));
    ASSERT_TRUE(MakeLink("..", d + "/d/sub/up"));
    ASSERT_TRUE(MakeLink("d", d + "/l_dir"));
    ASSERT_TRUE(MakeLink("d/f", d + "/l_file"));
    ASSERT_TRUE(MakeLink("d/f/", d + "/l_slash"));
    ASSERT_TRUE(MakeLink(d + "/d", d + "/abs"));
    ASSERT_TRUE(MakeLink("missing", d + "/dangling"));
    ASSERT_TRUE(MakeLink("loop", d + "/loop"));
    ASSERT_TRUE(MakeLink("loop_b", d + "/loop_a"));
    ASSERT_TRUE(MakeLink("loop_a", d + "/loop_b"));
    ASSERT_TRUE(MakeLink("l_dir/sub/up/sub", d + "/via"));
    // c0 -> c1 -> ... -> cN -> d, N the most links the tool follows (the
    // kernel's own 40 here, or macOS's 32 under its rules): N + 1 links
    // from c0, N from c1.
    const int n = static_cast<int>(platform::SystemFileSystem().MaxLinks());
    for (int i = 0; i <= n; ++i) {
      std::string target = i == n ? "d" : "c" + std::to_string(i + 1);
      ASSERT_TRUE(MakeLink(target, d + "/c" + std::to_string(i)));
    }
    ASSERT_TRUE(Succeeds(chdir(d.c_str())));
  }
  void TearDown() override { ASSERT_TRUE(Succeeds(chdir(cwd_))); }

  ScratchDir dir_;
  char cwd_[PATH_MAX];
};

TEST_F(ResolveLikeTheKernel, EveryPathReachesWhatStatAndLstatReach) {
  std::vector<std::string> relative = {
      "d", "d/", "d/.", "d/..", "d/./f", "d//sub///", "./d", ".", "..", "d/f", "d/f/", "d/f/.", "d/f/x",
      "d/f/..", "l_dir", "l_dir/", "l_dir/f", "l_dir/..", "l_dir/../d", "l_dir/sub/up", "l_dir/sub/up/",
      "l_dir/sub/up/..", "d/sub/up/sub/up/f", "l_file", "l_file/", "l_slash", "abs", "abs/", "abs/f",
      "abs/../l_dir/f", "dangling", "dangling/", "dangling/x", "loop", "loop/", "loop/x", "loop_a", "loop_a/",
      "via", "via/..", "missing", "missing/", "missing/x", "c0", "c0/", "c1", "c1/", "c1/f", "c2/sub/up",
      std::string(256, 'n'), "d/" + std::string(256, 'n'),
  };
  std::vector<std::string> paths = relative;
  for (const std::string& r : relative) paths.push_back(dir_.path() + "/" + r);
  paths.push_back("/");
  paths.push_back("//");
  paths.push_back("/..");
  paths.push_back("");
  std::string deep = dir_.path();
  while (deep.size() < PATH_MAX) deep += "/d/..";
  paths.push_back(deep);  // a path text beyond the limit

  platform::FileSystem& fs = platform::SystemFileSystem();
  for (const std::string& path : paths) {
    for (bool follow : {true, false}) {
      struct stat st;
      int want = kernelStat(path, follow, &st);
      // One link more than the tool follows, which may be fewer than the
      // kernel here does.
      const std::string rel = path.compare(0, dir_.path().size() + 1, dir_.path() + "/") == 0
                                  ? path.substr(dir_.path().size() + 1)
                                  : path;
      if (rel == "c0/" || (rel == "c0" && follow)) want = ELOOP;
      ResolvedPath got;
      const int err = resolvePath(fs, path, follow, &got);
      const std::string what = path.substr(0, 80) + (follow ? " (stat)" : " (lstat)");
      ASSERT_EQ(err, want) << what << ": the tool's " << ErrnoText(err) << ", the kernel's " << ErrnoText(want);
      if (err != 0) continue;
      EXPECT_EQ(got.Entry.Info.Dev, static_cast<uint64_t>(st.st_dev)) << what;
      EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(st.st_ino)) << what;
      EXPECT_EQ(got.Entry.Info.IsDir, S_ISDIR(st.st_mode)) << what;
      EXPECT_EQ(got.Entry.Info.IsLink, S_ISLNK(st.st_mode)) << what;
      struct stat own;
      const int ownErr = kernelStat(path, false, &own);
      ASSERT_EQ(ownErr, 0) << what << ": " << ErrnoText(ownErr);
      EXPECT_EQ(got.LastIsLink, S_ISLNK(own.st_mode)) << what;
      // Every link here is root's, or the test's own account's and leads to
      // that account's objects.
      EXPECT_FALSE(got.Untrusted) << what;
    }
  }
}

TEST_F(ResolveLikeTheKernel, LinksAnotherAccountCouldHavePlacedAreUntrusted) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const std::string d = dir_.path();
  auto own = [&](const std::string& rel) {
    return lchown((d + "/" + rel).c_str(), nobody.uid, nobody.gid) == 0;
  };
  // home and home/mine are nobody's; shared (1777) and group (0775) are
  // root's; area is root's with nobody's area/mine/sub in it.
  ASSERT_TRUE(MakeDir(d + "/home") && own("home"));
  ASSERT_TRUE(MakeDir(d + "/home/mine") && own("home/mine"));
  ASSERT_TRUE(MakeDir(d + "/shared") && chmod((d + "/shared").c_str(), 01777) == 0);
  ASSERT_TRUE(MakeDir(d + "/group") && chmod((d + "/group").c_str(), 0775) == 0);
  ASSERT_TRUE(MakeDir(d + "/area") && MakeDir(d + "/area/mine") && own("area/mine"));
  ASSERT_TRUE(MakeDir(d + "/area/mine/sub") && own("area/mine/sub"));
  const struct {
    const char* name;
    const char* target;
    bool nobodys;  // otherwise root's
    bool untrusted;
  } links[] = {
      {"home/out", "../d", true, true},              // to root's directory
      {"home/own", "mine", true, false},             // to its own directory
      {"home/via", "out/sub", true, true},           // through its untrusted link
      {"home/root", "../l_dir", true, true},         // to root's link to root's directory
      {"home/moved", "../d", false, true},           // root's, but in the account's directory
      {"home/kept", "mine", false, false},           // root's, to the account's own
      {"home/cache", "../area/mine", true, false},   // its own, in root's area
      {"shared/mine", "../home/mine", true, true},   // sticky and world-writable: only root's
      {"shared/root", "../d", false, false},
      {"group/mine", "../home/mine", true, true},    // group-writable: the same
      {"group/root", "../d", false, false},
  };
  for (const auto& l : links) {
    ASSERT_TRUE(MakeLink(l.target, d + "/" + l.name));
    if (l.nobodys) {
      ASSERT_TRUE(own(l.name));
    }
  }
  for (const auto& l : links) {
    const bool untrusted = l.untrusted;
    for (const std::string& path : {std::string(l.name), std::string(l.name) + "/", std::string(l.name) + "/."}) {
      ResolvedPath got;
      ASSERT_EQ(resolvePath(platform::SystemFileSystem(), path, true, &got), 0) << path;
      EXPECT_EQ(got.Untrusted, untrusted) << path;
    }
  }
  // A second name of root's absolute link, made in the account's directory.
  ASSERT_EQ(linkat(AT_FDCWD, "abs", AT_FDCWD, "home/hard", 0), 0);
  const struct {
    const char* path;
    bool untrusted;
  } paths[] = {
      {"home/hard/", true},
      {"home/hard/f", true},
      {"abs/f", false},
      {"home/cache/sub/..", false},  // back in its own directory
      {"home/cache/..", true},       // out to root's area
      {"home/cache/../mine", true},
      {"home/cache/sub/../..", true},
      {"home/own/..", false},        // its own home
      {"home/own/../..", true},
      {"home/kept/..", false},
      {"home/kept/../..", true},     // root's link, but in the account's directory
      {"shared/root/..", false},     // after root's link in root's directory, ".." is no transition
  };
  for (const auto& p : paths) {
    ResolvedPath got;
    ASSERT_EQ(resolvePath(platform::SystemFileSystem(), p.path, true, &got), 0) << p.path;
    EXPECT_EQ(got.Untrusted, p.untrusted) << p.path;
  }
  // Not followed, a final link decides nothing.
  ResolvedPath itself;
  ASSERT_EQ(resolvePath(platform::SystemFileSystem(), "home/out", false, &itself), 0);
  EXPECT_FALSE(itself.Untrusted);
  EXPECT_TRUE(itself.LastIsLink);
  // From the account's directory as the working directory, its owner counts.
  ASSERT_EQ(chdir((d + "/home").c_str()), 0);
  for (const auto& p : {std::make_pair("moved/", true), std::make_pair("kept/", false)}) {
    ResolvedPath got;
    ASSERT_EQ(resolvePath(platform::SystemFileSystem(), p.first, true, &got), 0) << p.first;
    EXPECT_EQ(got.Untrusted, p.second) << "from home: " << p.first;
  }
}

TEST_F(ResolveLikeTheKernel, ProcLinksAreNeverFollowed) {
#ifndef __linux__
  GTEST_SKIP() << "proc's links are Linux's";
#else
  struct statfs st;
  if (statfs("/proc/self", &st) != 0 || st.f_type != 0x9fa0) GTEST_SKIP() << "no proc file system at /proc";
  // The kernel resolves all of these; the tool refuses each, unread.
  const std::string own = "/proc/" + std::to_string(getpid());
  for (const std::string& path : {own + "/cwd", own + "/cwd/", own + "/cwd/d", own + "/root/", own + "/fd/0",
                                  std::string("/proc/self"), std::string("/proc/self/cwd"),
                                  std::string("/proc/thread-self/fd")}) {
    struct stat kernel;
    ASSERT_EQ(stat(path.c_str(), &kernel), 0) << path;
    ResolvedPath got;
    EXPECT_EQ(resolvePath(platform::SystemFileSystem(), path, true, &got), EPERM) << path;
    EXPECT_TRUE(got.Untrusted) << path;
  }
  // As an entry, not followed, it is what lstat reports.
  ResolvedPath got;
  ASSERT_EQ(resolvePath(platform::SystemFileSystem(), own + "/cwd", false, &got), 0);
  EXPECT_TRUE(got.LastIsLink);
  EXPECT_FALSE(got.Untrusted);
  // A path that only passes through proc's directories is not refused.
  ASSERT_EQ(resolvePath(platform::SystemFileSystem(), "/proc/sys/fs", true, &got), 0);
  EXPECT_FALSE(got.Untrusted);
#endif
}

TEST_F(ResolveLikeTheKernel, LevelsMadeBelowASetGroupIdDirectoryAreTaken) {
  // Linux passes the set-group-id bit on to a directory made in one that
  // has it: still the directory made.
  const std::string d = dir_.path();
  ASSERT_TRUE(MakeDir(d + "/sg"));
  ASSERT_EQ(chmod((d + "/sg").c_str(), 02755), 0);
  const mode_t old = umask(022);
  MadeDir made;
  MaybeFailure s = makeDirTree(platform::SystemFileSystem(), "sg/a/b", 0755, &made);
  umask(old);
  EXPECT_FALSE(s);
  made = MadeDir();
  struct stat st;
  ASSERT_EQ(stat((d + "/sg/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, (ModeOf(d + "/sg") & 02000) | 0755);
}

}  // namespace
