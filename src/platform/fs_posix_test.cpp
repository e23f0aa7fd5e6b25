// The system's file-system calls on real symbolic links in a scratch
// directory: which calls follow a final link and which take the link itself.
// The walk's safety rests on these answers; a scripted substitute cannot
// show them.
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "interrupting_kernel.h"
#include "macos_lists.h"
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

// The system's listing tells every name once, across as many reads as a
// wide directory takes, and each name's kind; the macOS layer's
// (getattrlistbulk, over the shim here) also each entry's device and file
// id, those of the entry itself, a link's own.
TEST_F(SystemFs, ListingTellsEveryNameWithWhatItIs) {
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  std::vector<std::string> made = {"d", "dangling", "f", "fifo", "to_dir", "to_file"};
  for (int i = 0; i < 1500; ++i) {
    const std::string name = "n" + std::to_string(i) + std::string(static_cast<size_t>(i % 200), 'x');
    ASSERT_TRUE(MakeFile(dir_ / name));
    made.push_back(name);
  }
  std::sort(made.begin(), made.end());
  int fd = -1;
  ASSERT_EQ(fs_.OpenDirectory(dir_fd_, ".", true, &fd), 0);
  std::unique_ptr<DirStream> stream;
  PathOp op = PathOp::Fdopendir;
  ASSERT_EQ(fs_.OpenStream(fd, &stream, &op), 0);
  std::vector<std::string> listed;
  for (;;) {
    uint64_t ino = 0, dev = 0;
    std::string_view name;
    EntryKind kind = EntryKind::Unknown;
    ASSERT_EQ(stream->Next(&ino, &name, &kind, &dev), 0);
    if (name.data() == nullptr) break;
    if (name == "." || name == "..") continue;
    const std::string n(name);
    listed.push_back(n);
    const struct stat st = Entry(n);
    EXPECT_EQ(ino, static_cast<uint64_t>(st.st_ino)) << n;
    EXPECT_EQ(kind == EntryKind::Directory, S_ISDIR(st.st_mode)) << n;
#ifdef FSOPS_MACOS_RULES
    const EntryKind want = S_ISDIR(st.st_mode)   ? EntryKind::Directory
                           : S_ISLNK(st.st_mode) ? EntryKind::Link
                                                 : EntryKind::File;
    EXPECT_EQ(kind, want) << n;
    EXPECT_EQ(dev, static_cast<uint64_t>(st.st_dev)) << n;
#endif
  }
  stream.reset();
  fs_.Close(fd);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, made);
}

TEST_F(SystemFs, ExaminationsAndOpeningsTakeTheLinkItself) {
  for (const LinkCase& c : kLinks) {
    const std::string path = dir_ / c.link;
    // fstatat with AT_SYMLINK_NOFOLLOW both by name below an open directory
    // and by path from the working directory, and the entry opened itself.
    FileInfo by_name, from_cwd, opened, described;
    ASSERT_EQ(fs_.StatAt(dir_fd_, c.link, &by_name), 0) << c.link;
    ASSERT_EQ(fs_.StatAt(kAtCwd, path, &from_cwd), 0) << c.link;
    int fd = -1;
    ASSERT_EQ(fs_.OpenEntry(dir_fd_, c.link, &fd, &opened), 0) << c.link;
    ASSERT_GE(fd, 0) << c.link;
    ASSERT_EQ(fs_.Fstat(fd, &described), 0) << c.link;
    const struct stat link = Entry(c.link);
    for (const FileInfo* info : {&by_name, &from_cwd, &opened, &described}) {
      EXPECT_TRUE(info->IsLink) << c.link;
      EXPECT_FALSE(info->IsDir) << c.link;
      EXPECT_EQ(info->Ino, static_cast<uint64_t>(link.st_ino)) << c.link;
      EXPECT_EQ(info->Dev, static_cast<uint64_t>(link.st_dev)) << c.link;
      EXPECT_EQ(info->Uid, static_cast<uint32_t>(link.st_uid)) << c.link;
      EXPECT_EQ(info->Links, 1u) << c.link;
    }
    // The text is the link's own, read through what was opened.
    std::string target;
    ASSERT_EQ(fs_.ReadLink(fd, dir_fd_, c.link, &target), 0) << c.link;
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(target, std::string(buf, static_cast<size_t>(n))) << c.link;
    fs_.Close(fd);
  }
  // A file with a second name tells so.
  ASSERT_EQ(link((dir_ / "f").c_str(), (dir_ / "f2").c_str()), 0);
  FileInfo two;
  ASSERT_EQ(fs_.StatAt(dir_fd_, "f2", &two), 0);
  EXPECT_EQ(two.Links, 2u);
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

// Only "." and ".." make a directory empty, whatever else it holds, a
// hidden name included; the directory may be held by a descriptor that
// cannot be read itself (an entry OpenEntry opened).
TEST_F(SystemFs, EmptyDirectoryIsOneWithOnlyDotAndDotDot) {
  ASSERT_TRUE(MakeDir(dir_ / "empty"));
  ASSERT_TRUE(MakeDir(dir_ / "hidden"));
  ASSERT_TRUE(MakeFile(dir_ / "hidden/.x"));
  ASSERT_TRUE(MakeDir(dir_ / "d/sub"));
  const struct {
    const char* name;
    bool empty;
  } cases[] = {{"empty", true}, {"hidden", false}, {"d", false}, {"d/sub", true}};
  for (const auto& c : cases) {
    int fd = -1;
    FileInfo info;
    ASSERT_EQ(fs_.OpenEntry(kAtCwd, dir_ / c.name, &fd, &info), 0) << c.name;
    bool empty = !c.empty;
    EXPECT_EQ(fs_.IsEmptyDirectory(fd, &empty), 0) << c.name;
    EXPECT_EQ(empty, c.empty) << c.name;
    fs_.Close(fd);
  }
}

TEST_F(SystemFs, ChangeOfADanglingLinkTakesTheLinkItself) {
  // To its own owner, which any account may do: following the link would
  // find nothing.
  const uint32_t self = static_cast<uint32_t>(geteuid());
  int fd = -1;
  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "dangling", &fd, &info), 0);
  EXPECT_EQ(fs_.ChownFd(fd, self, kKeepGroup), 0);
  fs_.Close(fd);
  // Nor is anything made through it.
  EXPECT_EQ(fs_.MkdirAt(dir_fd_, "dangling", 0755), EEXIST);
  EXPECT_EQ(OwnerOf(dir_ / "missing"), -1);
}

TEST_F(SystemFs, ChangesTakeTheLinkItselfUnlessOpenedThroughIt) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const long to = static_cast<long>(nobody.uid);

  // A directory opened through the link, on purpose: its descriptor is the
  // directory's.
  int fd = -1;
  ASSERT_EQ(fs_.OpenDirectory(dir_fd_, "to_dir", false, &fd), 0);
  EXPECT_EQ(fs_.ChownFd(fd, nobody.uid, kKeepGroup), 0);
  fs_.Close(fd);
  EXPECT_EQ(OwnerOf(dir_ / "d"), to);
  EXPECT_EQ(OwnerOf(dir_ / "to_dir"), 0);

  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "to_file", &fd, &info), 0);
  EXPECT_EQ(fs_.ChownFd(fd, nobody.uid, kKeepGroup), 0);
  fs_.Close(fd);
  EXPECT_EQ(OwnerOf(dir_ / "to_file"), to);
  EXPECT_EQ(OwnerOf(dir_ / "f"), 0);

  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "to_dir", &fd, &info), 0);
  EXPECT_EQ(fs_.ChownFd(fd, nobody.uid, kKeepGroup), 0);
  fs_.Close(fd);
  EXPECT_EQ(OwnerOf(dir_ / "to_dir"), to);
  EXPECT_EQ(OwnerOf(dir_ / "d"), to);  // as before: the link's change is its own

  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "dangling", &fd, &info), 0);
  EXPECT_EQ(fs_.ChownFd(fd, nobody.uid, kKeepGroup), 0);
  fs_.Close(fd);
  EXPECT_EQ(OwnerOf(dir_ / "dangling"), to);
  EXPECT_EQ(OwnerOf(dir_ / "missing"), -1);

  // The group stays as it was throughout.
  for (const char* name : {"d", "f", "to_dir", "to_file", "dangling"}) {
    struct stat st;
    ASSERT_EQ(lstat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_gid, getegid()) << name;
  }
}

// The link-count watch on an entry opened itself, a file and a symbolic
// link (whose hard links are of the link, not its target): a link or an
// unlink of one of its names after the watch is armed is told; what happened
// before, a change of another file and a plain write are not.
TEST_F(SystemFs, LinkWatchTellsLinksAndUnlinksOfTheFileItself) {
  ASSERT_TRUE(MakeFile(dir_ / "other"));
  ASSERT_EQ(linkat(AT_FDCWD, (dir_ / "to_file").c_str(), AT_FDCWD, (dir_ / "to_file.2").c_str(), 0), 0);
  ASSERT_EQ(link((dir_ / "f").c_str(), (dir_ / "f.2").c_str()), 0);
  const struct {
    const char* what;
    std::function<void(const std::string& entry)> before;  // before the watch is armed
    std::function<void(const std::string& entry)> after;
    bool changed;
  } cases[] = {
      {"a name added", nullptr,
       [&](const std::string& e) {
         ASSERT_EQ(linkat(AT_FDCWD, (dir_ / e).c_str(), AT_FDCWD, (dir_ / "new").c_str(), 0), 0);
       },
       true},
      {"a second name removed", nullptr,
       [&](const std::string& e) { ASSERT_EQ(unlink((dir_ / (e + ".2")).c_str()), 0); }, true},
      {"a name renamed over", nullptr,
       [&](const std::string& e) { ASSERT_EQ(rename((dir_ / "other").c_str(), (dir_ / (e + ".2")).c_str()), 0); },
       true},
      {"a name added and removed before",
       [&](const std::string& e) {
         ASSERT_EQ(linkat(AT_FDCWD, (dir_ / e).c_str(), AT_FDCWD, (dir_ / "new").c_str(), 0), 0);
         ASSERT_EQ(unlink((dir_ / "new").c_str()), 0);
       },
       nullptr, false},
      {"another file linked", nullptr,
       [&](const std::string&) { ASSERT_EQ(link((dir_ / "other").c_str(), (dir_ / "new").c_str()), 0); }, false},
      {"nothing", nullptr, nullptr, false},
  };
  for (const char* entry : {"f", "to_file"}) {
    for (const auto& c : cases) {
      const std::string label = std::string(entry) + ": " + c.what;
      if (c.before) c.before(entry);
      int fd = -1, watch = -1;
      FileInfo info;
      ASSERT_EQ(fs_.OpenEntry(dir_fd_, entry, &fd, &info), 0) << label;
      ASSERT_EQ(fs_.WatchLinks(fd, &watch), 0) << label;
      // Asked twice: a first question drains what was delivered, a later
      // one still answers for the same watch.
      bool changed = true;
      EXPECT_EQ(fs_.LinksChanged(watch, &changed), 0) << label;
      EXPECT_FALSE(changed) << label;
      if (c.after) c.after(entry);
      EXPECT_EQ(fs_.LinksChanged(watch, &changed), 0) << label;
      EXPECT_EQ(changed, c.changed) << label;
      EXPECT_EQ(fs_.LinksChanged(watch, &changed), 0) << label;
      EXPECT_EQ(changed, c.changed) << label;
      fs_.Unwatch(watch);
      fs_.Close(fd);
      // Back to the layout: two names each, "other" a file of its own.
      unlink((dir_ / "new").c_str());
      const std::string second = dir_ / (std::string(entry) + ".2");
      struct stat st;
      if (lstat(second.c_str(), &st) != 0 || st.st_ino != info.Ino) {
        unlink(second.c_str());
        ASSERT_EQ(linkat(AT_FDCWD, (dir_ / entry).c_str(), AT_FDCWD, second.c_str(), 0), 0) << label;
      }
      if (access((dir_ / "other").c_str(), F_OK) != 0) {
        ASSERT_TRUE(MakeFile(dir_ / "other"));
      }
    }
  }
}

// A directory's names are its hard links, not st_nlink (which counts its
// subdirectories); Linux never gives a directory a second name. Devices are
// told apart from other special files.
TEST_F(SystemFs, DirectoryNamesAndDevices) {
  ASSERT_TRUE(MakeDir(dir_ / "d/s1") && MakeDir(dir_ / "d/s2"));
  ASSERT_EQ(Entry("d").st_nlink, 4u);
  int fd = -1;
  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "d", &fd, &info), 0);
  uint64_t names = 0;
  EXPECT_EQ(fs_.DirectoryNames(fd, &names), 0);
  EXPECT_EQ(names, 1u);
  fs_.Close(fd);
  ASSERT_EQ(fs_.OpenDirectory(dir_fd_, "d", true, &fd), 0);
  names = 0;
  EXPECT_EQ(fs_.DirectoryNames(fd, &names), 0);
  EXPECT_EQ(names, 1u);
  fs_.Close(fd);

  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(fs_.StatAt(dir_fd_, "fifo", &info), 0);
  EXPECT_FALSE(info.IsDevice);
  ASSERT_EQ(fs_.StatAt(dir_fd_, "f", &info), 0);
  EXPECT_FALSE(info.IsDevice);
  if (geteuid() == 0) {
    ASSERT_EQ(mknod((dir_ / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(fs_.StatAt(dir_fd_, "dev", &info), 0);
    EXPECT_TRUE(info.IsDevice);
  }

}

// The facts of a volume are the system's, asked through any descriptor on
// it, a path descriptor included (the top of a walk is held by one).
TEST_F(SystemFs, VolumeFactsAreTheSystemsThroughAnyDescriptor) {
  VolumeFacts by_directory, by_entry;
  ASSERT_EQ(fs_.Volume(dir_fd_, &by_directory), 0);
  int fd = -1;
  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "to_file", &fd, &info), 0);
  ASSERT_EQ(fs_.Volume(fd, &by_entry), 0);
  fs_.Close(fd);
  EXPECT_EQ(by_entry.TypeName, by_directory.TypeName);
  EXPECT_EQ(by_entry.Magic, by_directory.Magic);
  EXPECT_EQ(by_entry.Flags, by_directory.Flags);
  EXPECT_EQ(by_entry.Backing, by_directory.Backing);
#ifdef __linux__
  struct statfs st;
  ASSERT_EQ(fstatfs(dir_fd_, &st), 0);
  EXPECT_EQ(by_directory.Magic, static_cast<uint64_t>(st.f_type) & 0xFFFFFFFFu);
  struct stat here;
  ASSERT_EQ(fstat(dir_fd_, &here), 0);
  EXPECT_EQ(by_directory.Backing, major(here.st_dev) != 0 ? VolumeBacking::Device : VolumeBacking::NoDevice);
#endif
#ifdef FSOPS_MACOS_RULES
  // macOS names every type; the shim names Linux's in macOS's terms.
  EXPECT_FALSE(by_directory.TypeName.empty());
  EXPECT_NE(by_directory.Flags & kMacosMountLocal, 0u);
#else
  EXPECT_TRUE(by_directory.TypeName.empty());
#endif
}


#ifdef __linux__
// Access lists entry by entry as stored, every bit of the rights, the
// generic ones and those nobody names included, and the flags, of a
// directory and of a link opened itself. Linux's own lists show in the mode,
// so there it answers none; the macOS-rules build reads the lists the test
// stored as macOS keeps them.
TEST_F(SystemFs, AccessListsAnswerEveryBitAsStored) {
  if (geteuid() != 0) GTEST_SKIP() << "storing a list takes root";
  using E = AccessEntry;
  const struct {
    const char* what;
    std::vector<AccessEntry> list;
  } cases[] = {
      {"none", {}},
      {"generic write alone", {{E::kUser, 502, kAllowEntry, kGenericWrite, 0}}},
      {"generic all for a group", {{E::kGroup, 20, kAllowEntry, kGenericAll, 0}}},
      {"a bit nobody names, for a principal nobody names", {{E::kUnknown, 0, kAllowEntry, uint64_t{1} << 27, 0}}},
      {"inherit-only", {{E::kUser, 502, kAllowEntry, kAddFile | kDeleteChild, kOnlyInherit | kDirectoryInherit}}},
      {"inherited", {{E::kUser, 502, kAllowEntry, kGenericRead | kReadData, kInheritedEntry}}},
      {"a deny and an allow, in order",
       {{E::kUser, 502, kDenyEntry, kGenericAll, 0}, {E::kGroup, 12, kAllowEntry, kAddSubdirectory | kSynchronize, 0}}},
  };
  for (const auto& c : cases) {
    for (const char* name : {"d", "to_dir"}) {
      ASSERT_TRUE(StoreMacosList(dir_ / name, c.list)) << c.what;
      int fd = -1;
      FileInfo info;
      if (std::string(name) == "d") {
        ASSERT_EQ(fs_.OpenDirectory(dir_fd_, name, true, &fd), 0);
      } else {
        ASSERT_EQ(fs_.OpenEntry(dir_fd_, name, &fd, &info), 0);
      }
      std::vector<AccessEntry> got = {{E::kUser, 1, kAllowEntry, 1, 1}};
      EXPECT_EQ(fs_.AccessList(fd, &got), 0) << c.what << ", " << name;
      fs_.Close(fd);
#ifdef FSOPS_MACOS_RULES
      const std::vector<AccessEntry>& want = c.list;
#else
      const std::vector<AccessEntry> want;
#endif
      ASSERT_EQ(got.size(), want.size()) << c.what << ", " << name;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].Who, want[i].Who) << c.what << ", " << name << " " << i;
        EXPECT_EQ(got[i].Id, want[i].Id) << c.what << ", " << name << " " << i;
        EXPECT_EQ(got[i].Tag, want[i].Tag) << c.what << ", " << name << " " << i;
        EXPECT_EQ(got[i].Rights, want[i].Rights) << c.what << ", " << name << " " << i;
        EXPECT_EQ(got[i].Flags, want[i].Flags) << c.what << ", " << name << " " << i;
      }
    }
  }
}
#endif

#ifdef __linux__
// Each operation with every system call it makes interrupted once: it
// repeats them and answers as it would have, with the effect it would have
// had. Close and GetPwnam are not repeated (fs.h), nor is the duplicate
// descriptor a stream may take.
// What CloseAll is given is closed, runs of consecutive numbers and single
// ones alike, in any order; a descriptor between them that it was not given
// (one the process inherited) stays open.
TEST_F(SystemFs, CloseAllClosesWhatItIsGivenAndNothingBetween) {
  const struct {
    const char* what;
    std::vector<size_t> given;  // of the descriptors opened, by position
  } cases[] = {
      {"one run", {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a run split by one not given", {5, 0, 1, 2, 4, 6, 7}},
      {"single ones", {0, 2, 4, 6}},
      {"one alone", {3}},
      {"none", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> opened;
    for (int i = 0; i < 8; ++i) {
      const int fd = openat(dir_fd_, "f", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << c.what;
      opened.push_back(fd);
    }
    std::vector<int> fds;
    for (size_t i : c.given) fds.push_back(opened[i]);
    fs_.CloseAll(fds.data(), fds.size());
    for (size_t i = 0; i < opened.size(); ++i) {
      const bool given = std::find(c.given.begin(), c.given.end(), i) != c.given.end();
      errno = 0;
      const int rc = fcntl(opened[i], F_GETFD);
      EXPECT_EQ(rc < 0 && errno == EBADF, given) << c.what << ": descriptor " << i;
      if (!given) close(opened[i]);
    }
  }
}

TEST_F(SystemFs, InterruptedCallsAreRepeated) {
  const uint32_t self = static_cast<uint32_t>(geteuid());
  const Account nobody = Nobody();
  const uint32_t new_owner = self == 0 && nobody.found ? nobody.uid : self;
  ASSERT_TRUE(MakeDir(dir_ / "full"));
  ASSERT_TRUE(MakeFile(dir_ / "full/x"));
  ASSERT_TRUE(MakeDir(dir_ / "empty"));
  int fd = -1;
  int watch = -1;
  FileInfo info;
  std::string text;
  bool flag = false;
  VolumeFacts volume, uninterrupted;
  ASSERT_EQ(fs_.Volume(dir_fd_, &uninterrupted), 0);
  std::unique_ptr<DirStream> stream;
  PathOp op = PathOp::Fdopendir;
  // Opens the entry `name` for a case that needs a descriptor.
  auto entry = [&](const char* name) { return fs_.OpenEntry(dir_fd_, name, &fd, &info); };
  const struct {
    const char* what;
    std::function<int()> before;  // not interrupted
    std::function<int()> call;
    std::function<void()> check;
  } cases[] = {
      {"OpenDirectory", nullptr, [&] { return fs_.OpenDirectory(dir_fd_, "d", true, &fd); },
       [&] {
         ASSERT_EQ(fs_.Fstat(fd, &info), 0);
         EXPECT_EQ(info.Ino, InodeOf("d"));
       }},
      {"OpenEntry of a file", nullptr, [&] { return entry("f"); }, [&] { EXPECT_EQ(info.Ino, InodeOf("f")); }},
      {"OpenEntry of a link", nullptr, [&] { return entry("to_dir"); },
       [&] {
         EXPECT_TRUE(info.IsLink);
         EXPECT_EQ(info.Ino, InodeOf("to_dir"));
       }},
      {"Fstat", [&] { return entry("f"); }, [&] { return fs_.Fstat(fd, &info); },
       [&] { EXPECT_EQ(info.Ino, InodeOf("f")); }},
      {"StatAt", nullptr, [&] { return fs_.StatAt(dir_fd_, "to_file", &info); },
       [&] { EXPECT_EQ(info.Ino, InodeOf("to_file")); }},
      {"ReadLink", [&] { return entry("to_file"); }, [&] { return fs_.ReadLink(fd, dir_fd_, "to_file", &text); },
       [&] { EXPECT_EQ(text, "f"); }},
      {"Volume", [&] { return entry("to_file"); }, [&] { return fs_.Volume(fd, &volume); },
       [&] { EXPECT_EQ(volume.Magic, uninterrupted.Magic); }},
      {"MkdirAt", nullptr, [&] { return fs_.MkdirAt(dir_fd_, "made", 0700); },
       [&] { EXPECT_TRUE(S_ISDIR(Entry("made").st_mode)); }},
      {"IsEmptyDirectory of an empty one", [&] { return entry("empty"); },
       [&] { return fs_.IsEmptyDirectory(fd, &flag); }, [&] { EXPECT_TRUE(flag); }},
      {"IsEmptyDirectory of a full one", [&] { return entry("full"); },
       [&] { return fs_.IsEmptyDirectory(fd, &flag); }, [&] { EXPECT_FALSE(flag); }},
      {"ChownFd", [&] { return entry("f"); }, [&] { return fs_.ChownFd(fd, new_owner, kKeepGroup); },
       [&] { EXPECT_EQ(OwnerOf(dir_ / "f"), static_cast<long>(new_owner)); }},
      {"Settle on an entry opened itself", [&] { return entry("d"); }, [&] { return fs_.Settle(fd); }, nullptr},
      {"Settle on a directory opened to read", [&] { return fs_.OpenDirectory(dir_fd_, "d", true, &fd); },
       [&] { return fs_.Settle(fd); }, nullptr},
      {"WatchLinks", [&] { return entry("f"); }, [&] { return fs_.WatchLinks(fd, &watch); },
       [&] {
         ASSERT_TRUE(Succeeds(link((dir_ / "f").c_str(), (dir_ / "f.new").c_str())));
         ASSERT_EQ(fs_.LinksChanged(watch, &flag), 0);
         EXPECT_TRUE(flag);
       }},
      {"LinksChanged",
       [&] {
         if (int err = entry("f")) return err;
         if (int err = fs_.WatchLinks(fd, &watch)) return err;
         return link((dir_ / "f").c_str(), (dir_ / "f.new").c_str()) == 0 ? 0 : errno;
       },
       [&] { return fs_.LinksChanged(watch, &flag); }, [&] { EXPECT_TRUE(flag); }},
      {"a stream's reading", [&] { return fs_.OpenDirectory(dir_fd_, "full", true, &fd); },
       [&] {
         if (int err = fs_.OpenStream(fd, &stream, &op)) return err;
         text.clear();
         for (;;) {
           uint64_t ino = 0, dev = 0;
           std::string_view name;
           EntryKind kind = EntryKind::Unknown;
           if (int err = stream->Next(&ino, &name, &kind, &dev)) return err;
           if (name.data() == nullptr) return 0;
           if (name != "." && name != "..") text += std::string(name);
         }
       },
       [&] { EXPECT_EQ(text, "x"); }},
  };
  for (const auto& c : cases) {
    fd = -1;
    watch = -1;
    info = FileInfo();
    if (c.before) {
      ASSERT_EQ(c.before(), 0) << c.what;
    }
    const Interrupted run = RunInterrupted(c.call);
    // CI runs as root on a kernel that takes filters: there a missing one is a fault.
    if (!run.setup_error.empty() && geteuid() == 0) FAIL() << "the kernel takes no filter: " << run.setup_error;
    if (!run.setup_error.empty()) GTEST_SKIP() << "the kernel takes no filter here: " << run.setup_error;
    EXPECT_EQ(run.answer, 0) << c.what;
    EXPECT_GE(run.interrupted, 1u) << c.what;
    EXPECT_TRUE(run.not_repeated.empty()) << c.what << ": " << run.not_repeated.front();
    if (run.answer == 0 && c.check) c.check();
    stream.reset();
    if (watch >= 0) fs_.Unwatch(watch);
    if (fd >= 0) fs_.Close(fd);
    unlink((dir_ / "f.new").c_str());
  }
}
// A link's name swapped away for a directory just before its text is read,
// and back just after: the text read is the link's own (Linux reads it
// through the descriptor), or the link counts as gone (the macOS rules read
// it by name, and the name held no link when it was read).
TEST_F(SystemFs, ALinkSwappedAwayAndBackAroundItsReading) {
  int fd = -1;
  FileInfo info;
  ASSERT_EQ(fs_.OpenEntry(dir_fd_, "to_file", &fd, &info), 0);
  const std::string name = dir_ / "to_file", held = dir_ / "to_file.held", d = dir_ / "d";
  bool away = false, back = false;
  std::string text;
  int answer = -1;
  const std::string setup = RunBetweenCalls(
      [&] { return fs_.ReadLink(fd, dir_fd_, "to_file", &text); },
      [&](long nr) {
        if (nr == __NR_readlinkat && !away) {
          away = rename(name.c_str(), held.c_str()) == 0 && rename(d.c_str(), name.c_str()) == 0;
        } else if (away && !back && nr != __NR_readlinkat) {
          back = rename(name.c_str(), d.c_str()) == 0 && rename(held.c_str(), name.c_str()) == 0;
        }
      },
      &answer);
  fs_.Close(fd);
  // Root runs it where the filter must work (CI); elsewhere a kernel may
  // refuse one.
  if (!setup.empty() && geteuid() == 0) FAIL() << "the kernel takes no filter here: " << setup;
  if (!setup.empty()) GTEST_SKIP() << "the kernel takes no filter here: " << setup;
  ASSERT_TRUE(away);
  if (!back) {  // the reading ended before it looked again
    ASSERT_TRUE(Succeeds(rename(name.c_str(), d.c_str())));
    ASSERT_TRUE(Succeeds(rename(held.c_str(), name.c_str())));
  }
  EXPECT_EQ(InodeOf("to_file"), info.Ino);  // as it was
#ifdef FSOPS_MACOS_RULES
  EXPECT_EQ(answer, ENOENT);
#else
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(text, "f");
#endif
}
#endif

}  // namespace
}  // namespace platform
