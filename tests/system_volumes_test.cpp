// The rule book over the facts the system's own volumes answer: which keep
// owners, how finely they stamp change times, whether the link watch is
// ordered. In the macOS-rules build the facts are the shim's macOS names
// for Linux's volumes, and the rule book decides as on a Mac.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <string>

#include "account_image.h"
#include "ownership/trust_rules.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#ifdef __linux__
#include "private_mounts.h"
#endif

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
  // 's': no ramfs here; 'e': the call failed; 'y' or 'n'.
  char answer = 's';
  const bool ran = InPrivateMounts(&answer, [&](char* found) {
    if (mount("fsops-ramfs", ram.c_str(), "ramfs", 0, "mode=0755") != 0) return;
    const int fd = open(ram.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs st;
    bool enforced = true;
    *found = fd < 0 || fstatfs(fd, &st) != 0 || st.f_type != 0x858458f6 ? 's'
             : KeepsOwnersAt(fd, &enforced) != 0                        ? 'e'
             : enforced                                                  ? 'y'
                                                                         : 'n';
    umount2(ram.c_str(), MNT_DETACH);
  });
  // The test runs as root only, where CI has both: their absence is a fault.
  ASSERT_TRUE(ran) << "no private mount namespace here";
  ASSERT_NE(answer, 's') << "no ramfs here";
  EXPECT_EQ(answer, 'n');
}

// The scratch volume, on the machine's own disk, vouches for its owners:
// its stack was read to its end and holds no loop, nbd, ublk or
// removable medium. Where it does not, the test says what it found.
TEST_F(SystemVolumes, TheScratchVolumeVouches) {
  VolumeFacts facts;
  ASSERT_EQ(fs_.Volume(dir_fd_, &facts), 0);
  if (!KeepsOwners(fs_.constants(), facts)) GTEST_SKIP() << "the scratch volume keeps no owners here";
  EXPECT_TRUE(VolumeVouches(fs_.constants(), facts)) << "owner " << facts.Owner << ", stack known "
                                                     << facts.StackKnown << ", record known " << facts.MountRecordKnown;
}

// What the volume of an image on a loop device says, asked in a child with
// a mount namespace of its own: whether it vouches, who the macOS facts
// say mounted it, and what the Linux facts say backs it. The image is
// root's, handed to `uid` with the mode `mode` before it is attached.
struct ImageVolume {
  char vouches = 's';  // 'y', 'n'; 's': could not be mounted; 'e': not asked
  uint32_t owner = 0;
  bool stack_known = false;
  bool loop_found = false;
  uint32_t backing_uid = 0;
  uint32_t backing_mode = 0;
};

ImageVolume AskImageVolume(const ImageTools& tools, const std::string& dir, uid_t uid, mode_t mode) {
  ImageVolume got;
  const std::string image = dir + "/image.ext4", mnt = dir + "/mnt";
  if (RunProgram({"/usr/bin/truncate", "-s", "8M", image}).status != 0 ||
      RunProgram({tools.mke2fs, "-q", "-F", "-t", "ext4", image}).status != 0 || chown(image.c_str(), uid, uid) != 0 ||
      chmod(image.c_str(), mode) != 0 || mkdir(mnt.c_str(), 0755) != 0) {
    return got;
  }
  const ProcessResult attached = RunProgram({tools.losetup, "--find", "--show", image});
  if (attached.status != 0) return got;
  const std::string dev = attached.out.substr(0, attached.out.find('\n'));
  InPrivateMounts(&got, [&](ImageVolume* answer) {
    if (mount(dev.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return;
    const int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    platform::FileSystem& fs = SystemFileSystem();
    VolumeFacts facts;
    answer->vouches = 'e';
    if (fd >= 0 && fs.Volume(fd, &facts) == 0) {
      answer->vouches = VolumeVouches(fs.constants(), facts) ? 'y' : 'n';
      answer->owner = facts.Owner;
      answer->stack_known = facts.StackKnown;
      for (const platform::BlockDevice& d : facts.Stack) {
        if (d.Kind != platform::BlockDeviceKind::Loop || !d.BackingFound) continue;
        answer->loop_found = true;
        answer->backing_uid = d.BackingUid;
        answer->backing_mode = d.BackingMode;
        break;
      }
    }
    if (fd >= 0) close(fd);
    umount2(mnt.c_str(), MNT_DETACH);
  });
  RunProgram({tools.losetup, "-d", dev});
  return got;
}

// A loop device's volume vouches only when nobody but root may write its
// backing file, found by the device and inode the loop answers. In the
// macOS-rules build the shim reports the backing file's owner as the one
// who mounted it, as a Mac reports whoever attached a disk image.
TEST_F(SystemVolumes, AnImageVouchesOnlyWhereOnlyRootMayWriteIt) {
  const ImageTools tools;
  FSOPS_REQUIRE_IMAGE_TOOLS(tools);
  const struct {
    const char* what;
    uid_t uid;
    mode_t mode;
    bool vouches;
  } cases[] = {
      {"root's, 0600", 0, 0600, true},
      {"root's, 0644", 0, 0644, true},
      {"the account's, 0644", 65534, 0644, false},
      {"root's, its group may write", 0, 0660, false},
      {"root's, anyone may write", 0, 0606, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = dir_ / ("img" + std::to_string(++n));
    ASSERT_TRUE(MakeDir(dir));
    const ImageVolume got = AskImageVolume(tools, dir, c.uid, c.mode);
    ASSERT_NE(got.vouches, 's') << c.what << ": the image could not be made, attached or mounted";
    ASSERT_NE(got.vouches, 'e') << c.what << ": its volume could not be asked";
#ifdef FSOPS_MACOS_RULES
    if (c.uid != 0) {
      EXPECT_EQ(got.vouches, 'n') << c.what;
      EXPECT_EQ(got.owner, c.uid) << c.what;
    } else {
      // A Mac tells no more than that root attached it.
      EXPECT_EQ(got.owner, 0u) << c.what;
    }
#else
    EXPECT_EQ(got.vouches, c.vouches ? 'y' : 'n') << c.what;
    EXPECT_TRUE(got.stack_known) << c.what;
    ASSERT_TRUE(got.loop_found) << c.what;
    EXPECT_EQ(got.backing_uid, c.uid) << c.what;
    EXPECT_EQ(got.backing_mode, c.mode) << c.what;
#endif
  }
}

// What backs a mount is read once per process, and a mount's answer is its
// own: the same loop device, mounted again with the account's image behind
// it, is asked anew. Shown in one process: root's image attached read-only
// is mounted and asked, unmounted, the device given the account's image
// (which only root can do, and only for a read-only device), mounted and
// asked again.
TEST_F(SystemVolumes, EachMountIsAskedForItsOwnBacking) {
  const ImageTools tools;
  FSOPS_REQUIRE_IMAGE_TOOLS(tools);
  const std::string roots = dir_ / "root.ext4", accounts = dir_ / "account.ext4", mnt = dir_ / "mnt";
  for (const std::string& image : {roots, accounts}) {
    ASSERT_EQ(RunProgram({"/usr/bin/truncate", "-s", "8M", image}).status, 0);
    ASSERT_EQ(RunProgram({tools.mke2fs, "-q", "-F", "-t", "ext4", image}).status, 0);
  }
  ASSERT_EQ(chmod(roots.c_str(), 0600), 0);
  ASSERT_EQ(chown(accounts.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(MakeDir(mnt));
  const ProcessResult attached = RunProgram({tools.losetup, "--find", "--show", "--read-only", roots});
  ASSERT_EQ(attached.status, 0) << attached.err;
  const std::string dev = attached.out.substr(0, attached.out.find('\n'));
  struct Answers {
    char text[3] = {'s', 's', 0};  // 'y', 'n'; 's': not asked
  } answers;
  InPrivateMounts(&answers, [&](Answers* found) {
    const auto ask = [&](char* answer) {
      if (mount(dev.c_str(), mnt.c_str(), "ext4", MS_RDONLY, nullptr) != 0) return false;
      const int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      VolumeFacts facts;
      platform::FileSystem& fs = SystemFileSystem();
      if (fd >= 0 && fs.Volume(fd, &facts) == 0) *answer = VolumeVouches(fs.constants(), facts) ? 'y' : 'n';
      if (fd >= 0) close(fd);
      return umount2(mnt.c_str(), 0) == 0;
    };
    if (!ask(&found->text[0])) return;
    const int loop = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    const int other = open(accounts.c_str(), O_RDONLY | O_CLOEXEC);
    if (loop >= 0 && other >= 0 && ioctl(loop, LOOP_CHANGE_FD, other) == 0) ask(&found->text[1]);
    if (other >= 0) close(other);
    if (loop >= 0) close(loop);
  });
  RunProgram({tools.losetup, "-d", dev});
  EXPECT_STREQ(answers.text, "yn") << "root's image, then the account's on the same device (s: not mounted or asked)";
}
#endif

}  // namespace
