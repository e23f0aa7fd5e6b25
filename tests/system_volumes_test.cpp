// The rule book over the facts the system's own volumes answer: which keep
// owners, how finely they stamp change times, whether the link watch is
// ordered. In the macOS-rules build the facts are the shim's macOS names
// for Linux's volumes, and the rule book decides as on a Mac.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "ownership/trust_rules.h"
#include "ownership_fixture.h"
#include "platform/fs.h"

namespace {

using platform::FileInfo;
using platform::SystemFileSystem;
using platform::VolumeFacts;


// A scratch directory holding the directory d, held open.
class SystemVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeDir(dir_ / "d"));
    dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    if (dir_fd_ >= 0) close(dir_fd_);
  }

  platform::FileSystem& fs_ = SystemFileSystem();
  ScratchDir dir_;
  int dir_fd_ = -1;
};

// How finely the scratch volume stamps times and whether the watch is
// ordered, as the rule book reads the system: Linux's watch is ordered, and
// its times are taken as whole seconds, never asked; macOS's is not, and
// its times are decided by the volume's type.
TEST_F(SystemVolumes, TheVolumesTimesAndTheWatch) {
  VolumeFacts facts;
  ASSERT_EQ(fs_.Volume(dir_fd_, &facts), 0);
  [[maybe_unused]] const uint64_t granularity = ChangeTimeGranularity(fs_.constants(), facts);
#ifdef FSOPS_MACOS_RULES
  EXPECT_FALSE(LinkWatchOrdered(fs_.constants()));
#ifdef __linux__
  // Decided by the file system's type: ext4 keeps nanoseconds, as APFS does.
  struct statfs st;
  ASSERT_EQ(fstatfs(dir_fd_, &st), 0);
  if (st.f_type == 0xEF53) {
    EXPECT_EQ(granularity, 1u);
  }
#endif
#else
  EXPECT_TRUE(LinkWatchOrdered(fs_.constants()));
  EXPECT_EQ(granularity, 1000000000u);
#endif
}

#ifdef __linux__
// Whether the rule book takes the volume holding `fd` for one that keeps
// owners; 0 or the error number of asking for its facts.
int KeepsOwnersAt(int fd, bool* answer) {
  platform::FileSystem& fs = SystemFileSystem();
  VolumeFacts facts;
  if (int err = fs.Volume(fd, &facts)) return err;
  *answer = KeepsOwners(fs.constants(), facts);
  return 0;
}

// The volumes known to enforce ownership: the local disk file systems and
// tmpfs, asked through any descriptor on them, a path descriptor included
// (the top of a walk is held by one); not ramfs, nor proc. The macOS rules
// answer the same over the shim's facts.
TEST_F(SystemVolumes, KeepOwnersOnlyOnTheKnownLocalFileSystems) {
  constexpr long kExt4 = 0xEF53, kTmpfs = 0x01021994, kOverlay = 0x794c7630;
  const struct {
    const char* what;
    std::string path;
    long type;     // the volume must be of this type for the answer; 0: any
    bool answer;
  } cases[] = {
      {"the scratch directory on ext4", dir_.path(), kExt4, true},
      {"the scratch directory on tmpfs", dir_.path(), kTmpfs, true},
      {"the scratch directory on overlay", dir_.path(), kOverlay, false},
      {"/dev/shm", "/dev/shm", kTmpfs, true},
      {"/proc/self, only examined", "/proc/self", 0, false},
  };
  size_t asked = 0;
  for (const auto& c : cases) {
    const int fd = open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    struct statfs st;
    ASSERT_EQ(fstatfs(fd, &st), 0) << c.what;
    if (c.type != 0 && static_cast<long>(st.f_type) != c.type) {
      close(fd);
      continue;
    }
    ++asked;
    bool answer = !c.answer;
    EXPECT_EQ(KeepsOwnersAt(fd, &answer), 0) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    close(fd);
  }
  EXPECT_GE(asked, 1u);  // proc, at least

  // Through the path descriptor an entry of the scratch directory is held by.
  bool by_directory = false, by_entry = true;
  ASSERT_EQ(KeepsOwnersAt(dir_fd_, &by_directory), 0);
  int fd = -1;
  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "d", &fd, &info), 0);
  EXPECT_EQ(KeepsOwnersAt(fd, &by_entry), 0);
  EXPECT_EQ(by_entry, by_directory);
  fs_.Close(fd);
}

// ramfs keeps owners and modes, but is not on the list: a test of it needs
// a mount of its own, made in a child with a private mount namespace.
TEST_F(SystemVolumes, RamfsIsNotTakenForOneThatKeepsOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting ramfs needs root";
  const std::string ram = dir_ / "ram";
  ASSERT_TRUE(MakeDir(ram));
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    // 's': no namespace or ramfs here; 'e': the call failed; 'y' or 'n'.
    char answer = 's';
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("fsops-ramfs", ram.c_str(), "ramfs", 0, "mode=0755") == 0) {
      const int fd = open(ram.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct statfs st;
      bool enforced = true;
      answer = fd < 0 || fstatfs(fd, &st) != 0 || st.f_type != 0x858458f6 ? 's'
               : KeepsOwnersAt(fd, &enforced) != 0                        ? 'e'
               : enforced                                                  ? 'y'
                                                                           : 'n';
      umount2(ram.c_str(), MNT_DETACH);
    }
    _exit(write(pipefd[1], &answer, 1) == 1 ? 0 : 1);
  }
  close(pipefd[1]);
  char answer = 0;
  const ssize_t got = read(pipefd[0], &answer, 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 1);
  // The test runs as root only, where CI has both: their absence is a fault.
  ASSERT_NE(answer, 's') << "no private mount namespace or ramfs here";
  EXPECT_EQ(answer, 'n');
}
#endif

}  // namespace
