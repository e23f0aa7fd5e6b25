// A directory only root may write is handed over after its entries, so when
// its own owner change fails after they succeeded, the owners differ from a
// walk that changes each directory first: its entries are the account's
// while it stays root's. An immutable directory is such a change: its entries'
// own inodes may change, its own may not. Through the real binary, as root,
// with `nobody` receiving: the document is the failure of that directory's
// change (the one the usual order would answer too), the waiting directories
// above it are handed over before it, and nothing after it in the walk is
// changed.
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

#ifdef __linux__
// Directories made immutable for one test, made changeable again when it
// ends however it ends (before the scratch directory is removed, which
// needs that): declare it after the ScratchDir.
class ImmutableDirs {
 public:
  ImmutableDirs() = default;
  ImmutableDirs(const ImmutableDirs&) = delete;
  ImmutableDirs& operator=(const ImmutableDirs&) = delete;
  ~ImmutableDirs() {
    for (int fd : fds_) {
      Set(fd, false);
      close(fd);
    }
  }

  // 0, or the error number of the open or of the flag's change: ENOTTY,
  // EOPNOTSUPP or EINVAL where the file system has no such flag.
  int Add(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (int err = Set(fd, true)) {
      close(fd);
      return err;
    }
    fds_.push_back(fd);
    return 0;
  }

 private:
  static int Set(int fd, bool on) {
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return errno;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 ? 0 : errno;
  }

  std::vector<int> fds_;
};

enum Owner { kRoot, kAccount };

struct Case {
  const char* what;
  bool top_root_only;   // the top is root's 0755, not the account's
  const char* immutable;   // relative to the top; "" for the top itself
  const char* failing;     // the document's path, relative to the top ("" the top)
  std::vector<std::pair<std::string, Owner>> owners;  // below S (the top is "top")
};

// S/top/ holds, in walk order:
//   a          root's file
//   d/         root's, 0755: f1, f2 (root's files), sub/ (root's, 0755): g
//   e          root's file
//   z/         root's, 0755: y
// and S/outside/secret stands beside it. The top is the account's unless the
// case says root's.
bool Layout(const std::string& s, bool top_root_only, uid_t account) {
  const std::string t = s + "/top";
  return MakeDir(s + "/outside") && MakeFile(s + "/outside/secret") && MakeDir(t) &&
         (top_root_only || GiveTo(t, account)) && MakeFile(t + "/a") && MakeDir(t + "/d") &&
         MakeFile(t + "/d/f1") && MakeFile(t + "/d/f2") && MakeDir(t + "/d/sub") && MakeFile(t + "/d/sub/g") &&
         MakeFile(t + "/e") && MakeDir(t + "/z") && MakeFile(t + "/z/y");
}
#endif  // __linux__

TEST(FailingDirectoryChange, AnImmutableDirectoryKeepsItsOwnerAfterItsEntriesAreHandedOver) {
#ifndef __linux__
  GTEST_SKIP() << "makes a directory immutable with Linux's FS_IOC_SETFLAGS";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const Case cases[] = {
      // Below the account's top: everything before d and in it is handed
      // over, d is not, nothing after it is touched.
      {"root's immutable d in the account's top",
       false,
       "d",
       "d",
       {{"top", kAccount},
        {"top/a", kAccount},
        {"top/d", kRoot},
        {"top/d/f1", kAccount},
        {"top/d/f2", kAccount},
        {"top/d/sub", kAccount},
        {"top/d/sub/g", kAccount},
        {"top/e", kRoot},
        {"top/z", kRoot},
        {"top/z/y", kRoot}}},
      // Below root's top, which waits too: it is handed over before d's
      // failure ends the walk, as it would have been first.
      {"root's immutable d in root's top",
       true,
       "d",
       "d",
       {{"top", kAccount},
        {"top/a", kAccount},
        {"top/d", kRoot},
        {"top/d/f1", kAccount},
        {"top/d/f2", kAccount},
        {"top/d/sub", kAccount},
        {"top/d/sub/g", kAccount},
        {"top/e", kRoot},
        {"top/z", kRoot},
        {"top/z/y", kRoot}}},
      // The top itself immutable: its change comes last, after everything
      // below it was handed over.
      {"root's immutable top",
       true,
       "",
       "",
       {{"top", kRoot},
        {"top/a", kAccount},
        {"top/d", kAccount},
        {"top/d/f1", kAccount},
        {"top/d/f2", kAccount},
        {"top/d/sub", kAccount},
        {"top/d/sub/g", kAccount},
        {"top/e", kAccount},
        {"top/z", kAccount},
        {"top/z/y", kAccount}}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& s = dir.path();
    const std::string top = s + "/top";
    ASSERT_TRUE(Layout(s, c.top_root_only, nobody.uid)) << c.what;
    ImmutableDirs immutable;
    const std::string fixed = *c.immutable ? top + "/" + c.immutable : top;
    if (int err = immutable.Add(fixed)) {
      if (err == ENOTTY || err == EOPNOTSUPP || err == EINVAL) {
        GTEST_SKIP() << "the file system under " << s << " has no immutable flag: " << ErrnoText(err);
      }
      FAIL() << "making " << fixed << " immutable: " << ErrnoText(err);
    }
    // The kernel refuses the directory's own change: the failure the tool
    // must report is the system's, not one of its own.
    ASSERT_NE(lchown(fixed.c_str(), nobody.uid, static_cast<gid_t>(-1)), 0) << c.what;
    ASSERT_EQ(errno, EPERM) << c.what;

    const std::map<std::string, long> before = OwnersBelow(s);
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", top, "--username", "nobody", "--recursive"});
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    const std::string failing = *c.failing ? top + "/" + c.failing : top;
    EXPECT_EQ(r.out, PathFailureDocument("chown", failing, EPERM)) << c.what;

    std::map<std::string, long> want = before;
    for (const auto& o : c.owners) want[o.first] = o.second == kAccount ? static_cast<long>(nobody.uid) : 0;
    EXPECT_EQ(OwnerDifferences(want, OwnersBelow(s)), "") << c.what;
    EXPECT_EQ(OwnerOf(s + "/outside/secret"), 0) << c.what;
  }
#endif
}

}  // namespace
