// Linux: an entry is opened as a path descriptor (O_PATH), which names it
// without opening what it holds, a symbolic link or a device included; the
// link text and the owner change then go through that same descriptor.
#include <fcntl.h>
#include <limits.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs_system.h"

namespace platform {

bool SystemOpenHasSideEffects(mode_t) { return false; }

int SystemOpenEntry(int at, const char* name, int* fd, FileInfo* info) {
  int opened = ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (opened < 0) return errno;
  struct stat st;
  if (::fstat(opened, &st) != 0) {
    int err = errno;
    ::close(opened);
    return err;
  }
  DescribeStat(st, info);
  *fd = opened;
  return 0;
}

int SystemReadLink(int fd, int, const char*, std::string* target) {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(fd, "", buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

int SystemOnDescriptorFileSystem(int fd, bool* answer) {
  // proc holds this kernel's handles on descriptors and processes (fd/N,
  // cwd, root, ns/...); /dev/fd and /dev/stdin lead there.
  constexpr long kProcFileSystem = 0x9fa0;
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return errno;
  *answer = static_cast<long>(st.f_type) == kProcFileSystem;
  return 0;
}

int SystemAccessList(int, std::vector<AccessEntry>* entries) {
  // A Linux access list grants a named user or group no more than its mask,
  // and the mode's group bits show that mask: the mode tells it all.
  entries->clear();
  return 0;
}

int SystemChownFd(int fd, uint32_t uid, uint32_t gid) {
  if (::fchownat(fd, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) != 0) return errno;
  return 0;
}

int SystemSettle(int dir) {
  // getdents64 takes the directory's lock before looking at the offset, so
  // even on a descriptor already read to its end it waits for a rename. A
  // path descriptor cannot be read: read a readable one of the same
  // directory instead.
  char buf[1024];
  if (::syscall(SYS_getdents64, dir, buf, sizeof buf) >= 0) return 0;
  if (errno != EBADF) return errno;
  int readable = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return errno;
  int err = ::syscall(SYS_getdents64, readable, buf, sizeof buf) >= 0 ? 0 : errno;
  ::close(readable);
  return err;
}

uint64_t SystemChangeTime(const struct stat& st) {
  return static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u + static_cast<uint64_t>(st.st_ctim.tv_nsec);
}

size_t SystemMaxLinks() { return 40; }

}  // namespace platform
