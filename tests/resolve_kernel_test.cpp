// The tool's own path resolution against the kernel's: for each path of a
// scratch tree full of links, resolving it element by element must reach the
// object stat (or lstat) reaches, or fail with the error number they fail
// with. Run in the scratch directory, so relative paths start there.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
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
int KernelStat(const std::string& path, bool follow, struct stat* st) {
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
    // c0 -> c1 -> ... -> c(N) -> d, N the most links the tool follows (the
    // kernel's own 40 here, or macOS's 32 under its rules): N + 1 links
    // from c0, N from c1.
    const int n = static_cast<int>(platform::SystemFileSystem().constants().MaxLinks);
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
  struct stat base;
  ASSERT_EQ(stat(ScratchBase().c_str(), &base), 0);
  const bool scratch_shared = (base.st_mode & 022) != 0;
  for (const std::string& path : paths) {
    for (bool follow : {true, false}) {
      struct stat st;
      int want = KernelStat(path, follow, &st);
      // One link more than the tool follows, which may be fewer than the
      // kernel here does.
      const std::string rel = path.compare(0, dir_.path().size() + 1, dir_.path() + "/") == 0
                                  ? path.substr(dir_.path().size() + 1)
                                  : path;
      if (rel == "c0/" || (rel == "c0" && follow)) want = ELOOP;
      ResolvedPath got;
      const int err = ResolvePath(fs, path, follow, &got);
      const std::string what = path.substr(0, 80) + (follow ? " (stat)" : " (lstat)");
      ASSERT_EQ(err, want) << what << ": the tool's " << ErrnoText(err) << ", the kernel's " << ErrnoText(want);
      if (err != 0) continue;
      EXPECT_EQ(got.Entry.Info.Dev, static_cast<uint64_t>(st.st_dev)) << what;
      EXPECT_EQ(got.Entry.Info.Ino, static_cast<uint64_t>(st.st_ino)) << what;
      EXPECT_EQ(got.Entry.Info.IsDir, S_ISDIR(st.st_mode)) << what;
      EXPECT_EQ(got.Entry.Info.IsLink, S_ISLNK(st.st_mode)) << what;
      struct stat own;
      const int own_err = KernelStat(path, false, &own);
      ASSERT_EQ(own_err, 0) << what << ": " << ErrnoText(own_err);
      EXPECT_EQ(got.LastIsLink, S_ISLNK(own.st_mode)) << what;
      // Every link here is root's in directories only its owner may write,
      // or the test's own account's and leads to that account's objects;
      // only a ".." above the working directory has nowhere to return to,
      // and the scratch's own ".." is untrusted where others may write the
      // directory it lies in (/tmp, when the tests find none of their own).
      EXPECT_EQ(got.Untrusted, path == ".." || (path == dir_.path() + "/.." && scratch_shared)) << what;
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
      {"shared/mine", "../home/mine", true, true},   // sticky and world-writable: anyone may have put it there
      {"shared/root", "../d", false, true},          // root's too: hard-linked or renamed in by anyone
      {"group/mine", "../home/mine", true, true},    // group-writable: the same
      {"group/root", "../d", false, true},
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
      ASSERT_EQ(ResolvePath(platform::SystemFileSystem(), path, true, &got), 0) << path;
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
      {"shared/root/..", true},      // root's link in a shared directory
  };
  for (const auto& p : paths) {
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(platform::SystemFileSystem(), p.path, true, &got), 0) << p.path;
    EXPECT_EQ(got.Untrusted, p.untrusted) << p.path;
  }
  // Not followed, a final link decides nothing.
  ResolvedPath itself;
  ASSERT_EQ(ResolvePath(platform::SystemFileSystem(), "home/out", false, &itself), 0);
  EXPECT_FALSE(itself.Untrusted);
  EXPECT_TRUE(itself.LastIsLink);
  // From the account's directory as the working directory, its owner counts.
  ASSERT_EQ(chdir((d + "/home").c_str()), 0);
  for (const auto& p : {std::make_pair("moved/", true), std::make_pair("kept/", false)}) {
    ResolvedPath got;
    ASSERT_EQ(ResolvePath(platform::SystemFileSystem(), p.first, true, &got), 0) << p.first;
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
    EXPECT_EQ(ResolvePath(platform::SystemFileSystem(), path, true, &got), EPERM) << path;
    EXPECT_TRUE(got.Untrusted) << path;
  }
  // Not followed, and through proc's directories alone: still elements of
  // the file system whose entries stand for the kernel's objects.
  for (const std::string& path : {own + "/cwd", std::string("/proc/sys/fs"), std::string("/proc")}) {
    ResolvedPath got;
    EXPECT_EQ(ResolvePath(platform::SystemFileSystem(), path, false, &got), EPERM) << path;
    EXPECT_TRUE(got.Untrusted) << path;
  }
#endif
}

TEST_F(ResolveLikeTheKernel, DescriptorNodesAreRefused) {
#ifndef __linux__
  GTEST_SKIP() << "these are Linux's descriptor nodes; macOS's live on its devfs";
#else
  struct statfs st;
  if (statfs("/proc/self", &st) != 0 || st.f_type != 0x9fa0) GTEST_SKIP() << "no proc file system at /proc";
  // Resolved only, never changed. /dev/fd and /dev/stdin are root's links
  // in root's /dev, to proc's descriptor links.
  for (const char* path : {"/dev/fd/0", "/dev/fd/", "/dev/stdin", "/proc/self/fd/0"}) {
    ResolvedPath got;
    EXPECT_EQ(ResolvePath(platform::SystemFileSystem(), path, true, &got), EPERM) << path;
    EXPECT_TRUE(got.Untrusted) << path;
  }
  // Under macOS's rules /dev itself is the file system of the descriptor
  // nodes, devfs, and no element of it is taken; Linux's /dev holds devices
  // and links, not descriptors.
  struct statfs dev;
  ASSERT_EQ(statfs("/dev", &dev), 0);
  ResolvedPath got;
  const int err = ResolvePath(platform::SystemFileSystem(), "/dev/null", true, &got);
#ifdef FSOPS_MACOS_RULES
  if (dev.f_type != 0x01021994) GTEST_SKIP() << "/dev is no devtmpfs here";
  EXPECT_EQ(err, EPERM);
  EXPECT_TRUE(got.Untrusted);
#else
  EXPECT_EQ(err, 0);
  EXPECT_FALSE(got.Untrusted);
#endif
#endif
}

TEST_F(ResolveLikeTheKernel, DotDotAtAMountsRootReturnsToTheMountPointsDirectory) {
#ifndef __linux__
  GTEST_SKIP() << "mounts in a namespace of its own are Linux's";
#else
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const std::string d = dir_.path();
  ASSERT_TRUE(MakeDir(d + "/m"));
  // In a child with a mount namespace of its own, so the machine sees no
  // mount: the answer for each path, trusted (0), untrusted (1) or failed.
  const std::string paths[] = {"m/..", "m/sub/../..", "m/sub/../../d", d + "/m/sub/../../d/f"};
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("fsops-dotdot", (d + "/m").c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        mkdir((d + "/m/sub").c_str(), 0755) != 0) {
      _exit(1);
    }
    char answers[4];
    for (int i = 0; i < 4; ++i) {
      ResolvedPath got;
      const int err = ResolvePath(platform::SystemFileSystem(), paths[i], true, &got);
      struct stat kernel;
      const bool same = err == 0 && stat(paths[i].c_str(), &kernel) == 0 && got.Entry.Info.Ino == kernel.st_ino &&
                        got.Entry.Info.Dev == kernel.st_dev;
      answers[i] = !same ? 'f' : got.Untrusted ? 'u' : 't';
    }
    _exit(write(pipefd[1], answers, sizeof answers) == sizeof answers ? 0 : 1);
  }
  close(pipefd[1]);
  char answers[5] = {0};
  const ssize_t n = read(pipefd[0], answers, 4);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(n, 4) << "the child could not mount";
  // Out of the mount's root, ".." is the directory holding the mount point:
  // the level the path entered the mount from.
  EXPECT_EQ(std::string(answers), "tttt");
#endif
}

TEST_F(ResolveLikeTheKernel, LevelsMadeBelowASetGroupIdDirectoryAreTaken) {
  // Linux passes the set-group-id bit on to a directory made in one that
  // has it: still the directory made.
  const std::string d = dir_.path();
  ASSERT_TRUE(MakeDir(d + "/sg"));
  ASSERT_EQ(chmod((d + "/sg").c_str(), 02755), 0);
  const mode_t old = umask(022);
  ResolvedPath made;
  MaybeFailure s = makeDirTree(platform::SystemFileSystem(), "sg/a/b", 0755, &made);
  umask(old);
  EXPECT_FALSE(s);
  made = ResolvedPath();
  struct stat st;
  ASSERT_EQ(stat((d + "/sg/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, (ModeOf(d + "/sg") & 02000) | 0755);
}

}  // namespace
