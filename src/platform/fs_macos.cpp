// macOS: O_SYMLINK opens a symbolic link itself, and O_NONBLOCK keeps the
// open of a FIFO from waiting; devices and sockets cannot be opened without
// side effects, so they are examined and changed by name. The owner change of
// an open entry is fchown on its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs_system.h"

namespace platform {

bool SystemOpenHasSideEffects(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

int SystemOpenEntry(int at, const char* name, int* fd, FileInfo* info) {
  struct stat named;
  if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  DescribeStat(named, info);
  if (info->ChangeByName) {
    *fd = -1;
    return 0;
  }
  int opened = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_SYMLINK | O_CLOEXEC);
  if (opened < 0) return errno;
  struct stat st;
  int err = ::fstat(opened, &st) != 0 ? errno : 0;
  // Replaced between the two calls: what was examined is gone.
  if (err == 0 && (st.st_dev != named.st_dev || st.st_ino != named.st_ino)) err = ENOENT;
  if (err != 0) {
    ::close(opened);
    return err;
  }
  DescribeStat(st, info);
  *fd = opened;
  return 0;
}

int SystemReadLink(int, int at, const char* name, std::string* target) {
  // 10.13 has no call that reads a link through its descriptor.
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(at, name, buf, sizeof buf);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof buf) return ENAMETOOLONG;
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

int SystemIsMagicLink(int fd, bool* magic) {
  // The descriptor file system's entries stand for this process's open
  // descriptors, whatever their names say.
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return errno;
  *magic = std::strcmp(st.f_fstypename, "fdesc") == 0;
  return 0;
}

int SystemIsEmptyDirectory(int fd, bool* empty) {
  int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return errno;
  DIR* stream = ::fdopendir(readable);
  if (stream == nullptr) {
    int err = errno;
    ::close(readable);
    return err;
  }
  *empty = true;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* e = ::readdir(stream);
    if (e == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      *empty = false;
      break;
    }
  }
  ::closedir(stream);
  return err;
}

int SystemChownFd(int fd, uint32_t uid, uint32_t gid) {
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return errno;
  return 0;
}

int SystemSettle(int dir) {
  // Reading the directory through a stream of its own: the file system
  // reads a directory under the lock a rename in it holds.
  int second = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (second < 0) return errno;
  DIR* stream = ::fdopendir(second);
  if (stream == nullptr) {
    int err = errno;
    ::close(second);
    return err;
  }
  errno = 0;
  int err = ::readdir(stream) == nullptr ? errno : 0;
  ::closedir(stream);
  return err;
}

uint64_t SystemChangeTime(const struct stat& st) {
  return static_cast<uint64_t>(st.st_ctimespec.tv_sec) * 1000000000u +
         static_cast<uint64_t>(st.st_ctimespec.tv_nsec);
}

bool SystemHardLinksProtected() { return false; }

size_t SystemMaxLinks() { return 32; }

}  // namespace platform
