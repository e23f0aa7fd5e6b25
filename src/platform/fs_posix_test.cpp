// The system's file-system calls on real symbolic links in a scratch
// directory: which calls follow a final link and which take the link itself.
// The walk's safety rests on these answers; a scripted substitute cannot
// show them.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "ownership_fixture.h"

namespace platform {
namespace {

// d, f, and the links to_dir -> d, to_file -> f (a relative target) and
// dangling -> missing, all in a fresh scratch directory held open as dir_fd_.
class SystemFs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeDir(dir_ / "d"));
    ASSERT_TRUE(MakeFile(dir_ / "f"));
    ASSERT_TRUE(MakeLink(dir_ / "d", dir_ / "to_dir"));
    ASSERT_TRUE(MakeLink("f", dir_ / "to_file"));
    ASSERT_TRUE(MakeLink(dir_ / "missing", dir_ / "dangling"));
    dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override {
    if (dir_fd_ >= 0) close(dir_fd_);
  }

  // The entry itself, as lstat tells it.
  struct stat Entry(const std::string& name) const {
    struct stat st = {};
    EXPECT_EQ(lstat((dir_ / name).c_str(), &st), 0) << name;
    return st;
  }
  uint64_t InodeOf(const std::string& name) const { return static_cast<uint64_t>(Entry(name).st_ino); }

  FileSystem& fs_ = SystemFileSystem();
  ScratchDir dir_;
  int dir_fd_ = -1;
};

struct LinkCase {
  const char* link;
  const char* target;  // what following it reaches; nullptr: nothing
  bool target_is_dir;
};

const LinkCase kLinks[] = {
    {"to_dir", "d", true},
    {"to_file", "f", false},
    {"dangling", nullptr, false},
};

TEST_F(SystemFs, StatFollowsALinkAndTheOtherExaminationsTakeTheLinkItself) {
  for (const LinkCase& c : kLinks) {
    const std::string path = dir_ / c.link;
    FileInfo followed;
    int err = fs_.Stat(path, &followed);
    if (c.target == nullptr) {
      EXPECT_EQ(err, ENOENT) << c.link;
    } else {
      ASSERT_EQ(err, 0) << c.link;
      EXPECT_FALSE(followed.IsLink) << c.link;
      EXPECT_EQ(followed.IsDir, c.target_is_dir) << c.link;
      EXPECT_EQ(followed.Ino, InodeOf(c.target)) << c.link;
      EXPECT_EQ(followed.Dev, static_cast<uint64_t>(Entry(c.target).st_dev)) << c.link;
    }

    // lstat, and fstatat with AT_SYMLINK_NOFOLLOW both by name below an open
    // directory and by path from the working directory.
    FileInfo by_path, by_name, from_cwd;
    ASSERT_EQ(fs_.Lstat(path, &by_path), 0) << c.link;
    ASSERT_EQ(fs_.StatAt(dir_fd_, c.link, &by_name), 0) << c.link;
    ASSERT_EQ(fs_.StatAt(kAtCwd, path, &from_cwd), 0) << c.link;
    const struct stat link = Entry(c.link);
    for (const FileInfo* info : {&by_path, &by_name, &from_cwd}) {
      EXPECT_TRUE(info->IsLink) << c.link;
      EXPECT_FALSE(info->IsDir) << c.link;
      EXPECT_EQ(info->Ino, static_cast<uint64_t>(link.st_ino)) << c.link;
      EXPECT_EQ(info->Dev, static_cast<uint64_t>(link.st_dev)) << c.link;
    }
  }
}

TEST_F(SystemFs, OpenDirectoryRefusesALinkWhenAskedNotToFollow) {
  for (const LinkCase& c : kLinks) {
    int fd = -1;
    int err = fs_.OpenDirectory(dir_fd_, c.link, true, &fd);
    // Linux answers ENOTDIR where O_DIRECTORY meets the link; what matters is
    // that no descriptor is given.
    EXPECT_NE(err, 0) << c.link;
#ifdef __linux__
    EXPECT_EQ(err, ENOTDIR) << c.link;
#endif
    EXPECT_EQ(fd, -1) << c.link;
    if (fd >= 0) fs_.Close(fd);

    fd = -1;
    err = fs_.OpenDirectory(dir_fd_, c.link, false, &fd);
    if (c.target_is_dir) {
      ASSERT_EQ(err, 0) << c.link;
      FileInfo opened;
      EXPECT_EQ(fs_.Fstat(fd, &opened), 0);
      EXPECT_TRUE(opened.IsDir);
      EXPECT_EQ(opened.Ino, InodeOf(c.target));
      fs_.Close(fd);
    } else {
      EXPECT_EQ(err, c.target == nullptr ? ENOENT : ENOTDIR) << c.link;
      EXPECT_EQ(fd, -1) << c.link;
    }
  }
  // The directory itself opens either way, by name and by path.
  for (bool nofollow : {true, false}) {
    int fd = -1;
    ASSERT_EQ(fs_.OpenDirectory(dir_fd_, "d", nofollow, &fd), 0);
    fs_.Close(fd);
    fd = -1;
    ASSERT_EQ(fs_.OpenDirectory(kAtCwd, dir_ / "d", nofollow, &fd), 0);
    fs_.Close(fd);
  }
}

TEST_F(SystemFs, ChangeOfADanglingLinkTakesTheLinkItself) {
  // To its own owner, which any account may do: following the link would
  // find nothing.
  const uint32_t self = static_cast<uint32_t>(geteuid());
  EXPECT_EQ(fs_.ChownAt(dir_fd_, "dangling", self, kKeepGroup), 0);
  EXPECT_EQ(fs_.ChownAt(kAtCwd, dir_ / "dangling", self, kKeepGroup), 0);
  EXPECT_EQ(fs_.Chown(dir_ / "dangling", self, kKeepGroup), ENOENT);
  EXPECT_EQ(OwnerOf(dir_ / "missing"), -1);
}

TEST_F(SystemFs, ChownFollowsALinkAndChownAtChangesOnlyTheLink) {
  if (geteuid() != 0) GTEST_SKIP() << "owner changes to another account need root; run the tests as root";
  const Account nobody = Nobody();
  if (!nobody.found) GTEST_SKIP() << "no account named nobody on this machine";
  const long to = static_cast<long>(nobody.uid);

  EXPECT_EQ(fs_.Chown(dir_ / "to_dir", nobody.uid, kKeepGroup), 0);
  EXPECT_EQ(OwnerOf(dir_ / "d"), to);
  EXPECT_EQ(OwnerOf(dir_ / "to_dir"), 0);

  EXPECT_EQ(fs_.ChownAt(dir_fd_, "to_file", nobody.uid, kKeepGroup), 0);
  EXPECT_EQ(OwnerOf(dir_ / "to_file"), to);
  EXPECT_EQ(OwnerOf(dir_ / "f"), 0);

  EXPECT_EQ(fs_.ChownAt(kAtCwd, dir_ / "to_dir", nobody.uid, kKeepGroup), 0);
  EXPECT_EQ(OwnerOf(dir_ / "to_dir"), to);

  EXPECT_EQ(fs_.ChownAt(dir_fd_, "dangling", nobody.uid, kKeepGroup), 0);
  EXPECT_EQ(OwnerOf(dir_ / "dangling"), to);
  EXPECT_EQ(OwnerOf(dir_ / "missing"), -1);

  // The group stays as it was throughout.
  for (const char* name : {"d", "f", "to_dir", "to_file", "dangling"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_gid, getegid()) << name;
  }
}

}  // namespace
}  // namespace platform
