// Fixtures for the whole-process tests of directory creation and ownership:
// a scratch directory (scratch_dir.h), the real account `nobody`, owners and modes
// read back with lstat, and trees too deep for path calls built with the
// descriptor-relative ones.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"
#include "scratch_dir.h"
#include "system_calls.h"

// The real account the ownership tests hand entries to.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
};

inline Account Nobody() {
  Account a;
  if (struct passwd* pw = getpwnam("nobody")) {
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
    a.found = true;
  }
  return a;
}

// The tests that run the tool as root for the account `nobody`, which they
// skip, saying why, where either is missing. A test in a suite of its own
// kind asks WhyNot itself: the one place for the check and its words.
class AsRootForNobody : public ::testing::Test {
 public:
  // Why such a test cannot run here, or nullptr when it can. A test that
  // hands nothing over needs only the account: asRoot false.
  static const char* WhyNot(const Account& nobody, bool asRoot = true) {
    if (asRoot && geteuid() != 0) return "owner changes to nobody need root; run the tests as root";
    if (!nobody.found) return "no account named nobody on this machine";
    return nullptr;
  }

 protected:
  void SetUp() override {
    nobody_ = Nobody();
    if (const char* why = WhyNot(nobody_)) GTEST_SKIP() << why;
  }

  Account nobody_;
};

// Each tells, with the error number when it fails, whether the entry was
// made: ASSERT_TRUE(MakeDir(path)) shows "mkdir PATH: errno 17 (EEXIST)".
inline ::testing::AssertionResult MakeDir(const std::string& path, mode_t mode = 0755) {
  return CallWorked(mkdir(path.c_str(), mode) == 0, "mkdir " + path);
}

inline ::testing::AssertionResult MakeFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return CallWorked(false, "create " + path);
  close(fd);
  return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult MakeLink(const std::string& target, const std::string& path) {
  return CallWorked(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path + " -> " + target);
}

// The entry's own owner (a link's, not its target's); -1 when it is absent.
inline long OwnerOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_uid);
}

inline long ModeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_mode & 07777);
}

// Below the existing directory `top`, a chain of directories named `dir`,
// each level first holding a file named `file` when `file` is not empty,
// down to the first level whose entries' path texts reach PATH_MAX (the
// limit that counts the terminating NUL). Answers the first path text the
// walk finds too long, in its order, or "" when building failed. `levels`
// receives the number of directories in the chain.
inline std::string MakeChainBeyondPathMax(const std::string& top, const std::string& dir,
                                          const std::string& file, size_t* levels) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string path = top;
  const std::string& first = file.empty() ? dir : file;
  *levels = 0;
  for (;;) {
    if (!file.empty()) {
      int f = openat(fd, file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (f < 0) break;
      close(f);
    }
    if (mkdirat(fd, dir.c_str(), 0755) != 0) break;
    ++*levels;
    if (path.size() + 1 + first.size() >= PATH_MAX) {
      close(fd);
      return path + "/" + first;
    }
    int next = openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    if (next < 0) return "";
    fd = next;
    path += "/" + dir;
  }
  close(fd);
  return "";
}
