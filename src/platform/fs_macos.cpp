// macOS: O_SYMLINK opens a symbolic link itself, O_NONBLOCK keeps the open of
// a FIFO from waiting, and O_EVTONLY keeps the descriptor from holding its
// volume busy (an owner change does not depend on the open mode). Devices
// and sockets cannot be opened without side effects: they are examined by
// name only, and never changed. The owner change of an open entry is fchown
// on its descriptor. Every open carries O_NOCTTY: a terminal swapped in under
// an examined name must not become the controlling terminal of a session
// leader.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#ifdef __APPLE__
#include <sys/attr.h>
#endif
#include <sys/param.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#ifndef __APPLE__
#include "platform/macos_on_linux.h"
#endif
#include "platform/fs_system.h"

namespace platform {

bool SystemOpenHasSideEffects(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

int SystemOpenEntry(int at, const char* name, int* fd, FileInfo* info) {
  struct stat named;
  if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  DescribeStat(named, info);
  if (info->Unopenable) {
    *fd = -1;
    return 0;
  }
  const int evtonly = S_ISDIR(named.st_mode) ? 0 : O_EVTONLY;
  int opened = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_SYMLINK | O_CLOEXEC | evtonly);
  if (opened < 0) return errno;
  struct stat st;
  int err = ::fstat(opened, &st) != 0 ? errno : 0;
  FileInfo through;
  if (err == 0) DescribeStat(st, &through);
  // Replaced between the two calls: what was examined is gone.
  if (err == 0 && !SameObject(through, *info)) err = ENOENT;
  if (err != 0) {
    ::close(opened);
    return err;
  }
  *info = through;
  *fd = opened;
  return 0;
}

namespace {

int linkText(ssize_t n, const char* buf, size_t size, std::string* target) {
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == size) return ENAMETOOLONG;
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

}  // namespace

int SystemReadLink(int fd, int at, const char* name, std::string* target) {
  char buf[PATH_MAX];
#if defined(__APPLE__) && defined(__MAC_13_0)
  if (__builtin_available(macOS 13.0, *)) return linkText(::freadlink(fd, buf, sizeof buf), buf, sizeof buf, target);
#endif
  // Older systems read a link only by name, so the text may come from
  // another link renamed over that name meanwhile, or the name may hold no
  // link by now: the text counts only when the name still leads to the link
  // open at `fd` afterwards. Otherwise the link examined is no longer there,
  // as if it had been removed.
  struct stat opened, named;
  if (::fstat(fd, &opened) != 0) return errno;
  std::string text;
  int err = linkText(::readlinkat(at, name, buf, sizeof buf), buf, sizeof buf, &text);
  if (::fstatat(at, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  FileInfo link, now;
  DescribeStat(opened, &link);
  DescribeStat(named, &now);
  if (!SameObject(now, link)) return ENOENT;
  if (err == 0) *target = std::move(text);
  return err;
}

int SystemIsMagicLink(int fd, bool* magic) {
  // The descriptor file system's entries stand for this process's open
  // descriptors, whatever their names say.
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return errno;
  *magic = std::strcmp(st.f_fstypename, "fdesc") == 0;
  return 0;
}

int SystemChownFd(int fd, uint32_t uid, uint32_t gid) {
  if (::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return errno;
  return 0;
}

int SystemSettle(int dir) {
  // Reading the directory through a stream of its own: the file system
  // reads a directory under the lock a rename in it holds.
  int second = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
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

size_t SystemMaxLinks() { return 32; }

int SystemChangeTimeGranularity(int fd, uint64_t* ns) {
  // By the volume's file-system type: APFS keeps nanoseconds; HFS+ ("hfs")
  // keeps whole seconds, and so is taken any other type, the coarsest the
  // hard-link check allows for.
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return errno;
  *ns = std::strcmp(st.f_fstypename, "apfs") == 0 ? 1 : 1000000000u;
  return 0;
}

// The vnode notes are posted after the file system's operation has returned
// and released its locks, so reading the directory does not order them.
bool SystemLinkWatchOrdered() { return false; }

int SystemDirectoryNames(int fd, uint64_t* names) {
  // The directory's own count of names (journaled HFS+ lets the owner of a
  // directory hard-link it); st_nlink counts its subdirectories instead.
  struct attrlist wanted;
  std::memset(&wanted, 0, sizeof wanted);
  wanted.bitmapcount = ATTR_BIT_MAP_COUNT;
  wanted.commonattr = ATTR_CMN_RETURNED_ATTRS;
  wanted.dirattr = ATTR_DIR_LINKCOUNT;
  struct {
    uint32_t length;
    attribute_set_t returned;
    uint32_t links;
  } __attribute__((aligned(4), packed)) got;
  std::memset(&got, 0, sizeof got);
  if (::fgetattrlist(fd, &wanted, &got, sizeof got, 0) != 0) return errno;
  // A volume that keeps no such count has no directory hard links.
  *names = (got.returned.dirattr & ATTR_DIR_LINKCOUNT) != 0 ? got.links : 1;
  return 0;
}

}  // namespace platform
