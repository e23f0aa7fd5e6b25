// Linux: an entry is opened as a path descriptor (O_PATH), which names it
// without opening what it holds, a symbolic link or a device included; the
// link text and the owner change then go through that same descriptor.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/fs_posix.h"
#include "platform/interrupted.h"
#include "platform/volume_stack.h"

namespace platform {
namespace {

// What a stat record tells, in the tool's terms. Any entry opens without
// side effects.
void Describe(const struct stat& st, FileInfo* info) {
  info->IsDir = S_ISDIR(st.st_mode);
  info->IsLink = S_ISLNK(st.st_mode);
  info->Unopenable = false;
  info->IsDevice = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  info->Dev = static_cast<uint64_t>(st.st_dev);
  info->Ino = static_cast<uint64_t>(st.st_ino);
  info->Links = static_cast<uint64_t>(st.st_nlink);
  info->Uid = static_cast<uint32_t>(st.st_uid);
  info->Gid = static_cast<uint32_t>(st.st_gid);
  info->Mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->Changed = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

// The answer of a stat-family call `rc` that filled `st`.
int Examined(int rc, const struct stat& st, FileInfo* info) {
  if (rc != 0) return errno;
  Describe(st, info);
  return 0;
}

long Getdents(int dir, char* buf, size_t size) { return ::syscall(SYS_getdents64, dir, buf, size); }

class LinuxFileSystem final : public PosixFileSystem {
 public:
  SystemConstants constants() const override { return SystemConstants{SystemKind::Linux, PATH_MAX, 40}; }

  int OpenEntry(int at, const std::string& name, int* fd, FileInfo* info) override {
    const int opened = Repeated(::openat, AtFd(at), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return errno;
    if (int err = Fstat(opened, info)) {
      ::close(opened);
      return err;
    }
    *fd = opened;
    return 0;
  }

  int OpenListed(int at, const std::string& name, int* fd) override {
    const int opened = Repeated(::openat, AtFd(at), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return errno;
    *fd = opened;
    return 0;
  }

  int Fstat(int fd, FileInfo* info) override {
    struct stat st;
    return Examined(Repeated(::fstat, fd, &st), st, info);
  }

  int StatAt(int at, const std::string& name, FileInfo* info) override {
    struct stat st;
    return Examined(Repeated(::fstatat, AtFd(at), name.c_str(), &st, AT_SYMLINK_NOFOLLOW), st, info);
  }

  int ReadLink(int fd, int, const std::string&, std::string* target) override {
    char buf[PATH_MAX];
    const ssize_t n = Repeated(::readlinkat, fd, "", buf, sizeof buf);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) == sizeof buf) return ENAMETOOLONG;
    target->assign(buf, static_cast<size_t>(n));
    return 0;
  }

  int Volume(int fd, VolumeFacts* facts) override {
    struct statfs st;
    if (Repeated(::fstatfs, fd, &st) != 0) return errno;
    struct stat entry;
    if (Repeated(::fstat, fd, &entry) != 0) return errno;
    *facts = VolumeFacts();
    facts->Magic = static_cast<uint64_t>(static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFu);
    facts->Flags = static_cast<uint64_t>(st.f_flags);
    // Volumes without a device of their own get an anonymous number, major 0.
    facts->Backing = major(entry.st_dev) != 0 ? VolumeBacking::Device : VolumeBacking::NoDevice;
    return ReadVolumeStack(fd, facts);
  }

  int StatusAndAccessList(int fd, FileInfo* info, std::vector<AccessEntry>* entries) override {
    entries->clear();
    return Fstat(fd, info);
  }

  int AccessList(int, std::vector<AccessEntry>* entries) override {
    // A Linux access list grants a named user or group no more than its
    // mask, and the mode's group bits show that mask: the mode tells it all.
    entries->clear();
    return 0;
  }

  int ChownFd(int fd, uint32_t uid, uint32_t gid) override {
    const int rc = Repeated(::fchownat, fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH);
    return rc == 0 ? 0 : errno;
  }

  int Settle(int dir) override {
    // getdents64 takes the directory's lock before looking at the offset,
    // so even on a descriptor already read to its end it waits for a
    // rename. A path descriptor cannot be read: read a readable one of the
    // same directory instead.
    char buf[1024];
    if (Repeated(Getdents, AtFd(dir), buf, sizeof buf) >= 0) return 0;
    if (errno != EBADF) return errno;
    const int readable = Repeated(::openat, AtFd(dir), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable < 0) return errno;
    const int err = Repeated(Getdents, readable, buf, sizeof buf) >= 0 ? 0 : errno;
    ::close(readable);
    return err;
  }

  // close_range per run of consecutive numbers, so that a number between
  // two of them (one the process inherited, say) stays open. Not repeated,
  // as close is not; a kernel before 5.9 answers ENOSYS, and then each is
  // closed on its own.
  void CloseAll(int* fds, size_t n) override {
    std::sort(fds, fds + n);
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && fds[j] == fds[j - 1] + 1) ++j;
      if (j - i == 1 || !CloseRange(fds[i], fds[j - 1])) {
        for (size_t k = i; k < j; ++k) ::close(fds[k]);
      }
      i = j;
    }
  }

  // Linux never gives a directory a second name.
  int DirectoryNames(int, uint64_t* names) override {
    *names = 1;
    return 0;
  }

 private:
  bool CloseRange(int first, int last) {
#ifdef SYS_close_range
    if (!no_close_range_) {
      if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) {
        return true;
      }
      no_close_range_ = errno == ENOSYS;
    }
#else
    (void)first;
    (void)last;
#endif
    return false;
  }

  bool no_close_range_ = false;
};

}  // namespace

FileSystem& SystemFileSystem() {
  static LinuxFileSystem fs;
  return fs;
}

}  // namespace platform
