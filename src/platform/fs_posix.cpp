// The file-system and account calls as POSIX offers them, shared by Linux and
// macOS (where the plain stat names are the 64-bit-inode forms); the calls
// whose form differs are in fs_linux.cpp and fs_macos.cpp.
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/dirstream.h"
#include "platform/fs.h"
#include "platform/fs_system.h"
#include "platform/interrupted.h"
#include "platform/link_watch.h"

namespace platform {

void DescribeStat(const struct stat& st, FileInfo* info) {
  info->IsDir = S_ISDIR(st.st_mode);
  info->IsLink = S_ISLNK(st.st_mode);
  info->Unopenable = SystemOpenHasSideEffects(st.st_mode);
  info->Dev = static_cast<uint64_t>(st.st_dev);
  info->Ino = static_cast<uint64_t>(st.st_ino);
  info->Links = static_cast<uint64_t>(st.st_nlink);
  info->Uid = static_cast<uint32_t>(st.st_uid);
  info->Gid = static_cast<uint32_t>(st.st_gid);
  // Drops the file-type bits and keeps the permissions with setuid, setgid and sticky: 0104755
  // becomes 04755.
  info->Mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->Changed = SystemChangeTime(st);
}

namespace {

// Descriptors other than kAtCwd pass through unchanged.
int at(int fd) { return fd == kAtCwd ? AT_FDCWD : fd; }

// The answer of a stat-family call `rc` that filled `st`.
int examined(int rc, const struct stat& st, FileInfo* info) {
  // After a failure `st` may be unfilled, so `info` is left as it was.
  if (rc != 0) return errno;
  DescribeStat(st, info);
  return 0;
}

// Give it the system call itself as the argument, so that errno is read before another call can
// change it.
int result(int rc) { return rc == 0 ? 0 : errno; }

class PosixFileSystem : public FileSystem {
 public:
  size_t PathMax() const override { return PATH_MAX; }
  size_t MaxLinks() const override { return SystemMaxLinks(); }

  int OpenDirectory(int dir, const std::string& name, bool nofollow, int* fd) override {
    // O_NOFOLLOW concerns only the last component of `name`; links earlier in a path are still
    // followed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    int opened = ::openat(at(dir), name.c_str(), flags);
    if (opened < 0) return errno;
    *fd = opened;
    return 0;
  }

  int OpenEntry(int dir, const std::string& name, int* fd, FileInfo* info) override {
    return SystemOpenEntry(at(dir), name.c_str(), fd, info);
  }

  int Fstat(int fd, FileInfo* info) override {
    struct stat st;
    return examined(::fstat(fd, &st), st, info);
  }

  int StatAt(int dir, const std::string& name, FileInfo* info) override {
    struct stat st;
    return examined(::fstatat(at(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st, info);
  }

  int ReadLink(int fd, int dir, const std::string& name, std::string* target) override {
    return SystemReadLink(fd, at(dir), name.c_str(), target);
  }

  int MkdirAt(int dir, const std::string& name, uint32_t mode) override {
    // The process's umask still applies: 0777 under a mask of 022 makes a directory of mode 0755.
    return result(::mkdirat(at(dir), name.c_str(), static_cast<mode_t>(mode)));
  }

  int OnDescriptorFileSystem(int fd, bool* answer) override { return SystemOnDescriptorFileSystem(fd, answer); }
  int AccessList(int fd, std::vector<AccessEntry>* entries) override { return SystemAccessList(fd, entries); }

  void Creator(uint32_t* uid, uint32_t* mask) override {
    *uid = static_cast<uint32_t>(::geteuid());
    // The mask can only be read by setting it; one thread runs, so putting
    // it back at once leaves nothing that could have used the other value.
    const mode_t old = ::umask(077);
    ::umask(old);
    *mask = static_cast<uint32_t>(old);
  }

  int IsEmptyDirectory(int fd, bool* empty) override {
    // A readable descriptor of its own: `fd` may be a path descriptor.
    int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return errno;
    std::unique_ptr<DirStream> stream;
    PathOp unused = PathOp::Fdopendir;
    int err = OpenSystemDirStream(readable, &stream, &unused);
    *empty = true;
    // Stops at the first real name: after ".", ".." and "x" the answer is false, and later entries
    // are not read.
    while (err == 0 && *empty) {
      uint64_t ino = 0;
      std::string_view name;
      EntryKind kind = EntryKind::Unknown;
      err = RepeatIfInterruptedError([&] { return stream->Next(&ino, &name, &kind); });
      // A null name marks the end of the directory. An error leaves `empty` true, so the return
      // value has to be checked first.
      if (err != 0 || name.data() == nullptr) break;
      *empty = name == "." || name == "..";
    }
    stream.reset();  // before the descriptor it reads
    ::close(readable);
    return err;
  }

  int ChownFd(int fd, uint32_t uid, uint32_t gid) override { return SystemChownFd(fd, uid, gid); }

  int Settle(int dir) override { return SystemSettle(at(dir)); }

  uint64_t Now() override {
    struct timespec t;
    if (::clock_gettime(CLOCK_REALTIME, &t) != 0) return 0;  // no time: nothing counts as old
    // Nanoseconds since the epoch, widened to 64 bits before multiplying: 2 s and 5 ns give
    // 2000000005.
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  }

  int WatchLinks(int fd, int* watch) override { return SystemWatchLinks(fd, watch); }
  int LinksChanged(int watch, bool* changed) override { return SystemLinksChanged(watch, changed); }
  void Unwatch(int watch) override { SystemUnwatch(watch); }

  int OpenStream(int fd, std::unique_ptr<DirStream>* stream, PathOp* failed_op) override {
    return OpenSystemDirStream(fd, stream, failed_op);
  }

  void Close(int fd) override { ::close(fd); }

  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found,
               uint32_t* uid) override {
    struct passwd record;
    struct passwd* answer = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &record, buffer, size, &answer);
    // getpwnam_r returns its error instead of setting errno, ERANGE when `buffer` is too small. An
    // unknown name is no error: the answer is 0 with `found` false and `uid` untouched.
    if (rc != 0) return rc;
    *found = answer != nullptr;
    if (answer) *uid = static_cast<uint32_t>(answer->pw_uid);
    return 0;
  }
};

}  // namespace

FileSystem& SystemFileSystem() {
  // Built on the first call and shared by later ones; callers must not delete it.
  static PosixFileSystem fs;
  return fs;
}

}  // namespace platform
