// What the macOS layer needs and Linux lacks, so that the macOS layer's own
// sources, and so its decisions, run on the Linux kernel in the tests (the
// build with FSOPS_RULES=macos). Never part of a build for macOS.
#pragma once

#ifdef __APPLE__
#error "the macOS layer builds against the system's own headers on macOS"
#endif

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

// Opening a link itself: a path descriptor, which names an entry without
// opening what it holds.
#define O_SYMLINK (O_PATH | O_NOFOLLOW)
// Linux descriptors never keep a volume from being unmounted.
#define O_EVTONLY 0

// A path descriptor takes an owner change only this way.
inline int macosOnLinuxFchown(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }
#define fchown macosOnLinuxFchown

#define st_ctimespec st_ctim

// There are no dataless files here; the answer is the one of the oldest
// macOS the tool runs on, which has no such policy.
#define IOPOL_TYPE_VFS_MATERIALIZE_DATALESS_FILES 3
#define IOPOL_SCOPE_PROCESS 0
#define IOPOL_MATERIALIZE_DATALESS_FILES_OFF 1
inline int setiopolicy_np(int, int, int) {
  errno = EINVAL;
  return -1;
}

// Linux's file systems that stamp change times in nanoseconds, named as macOS
// names its own that does: ext4, tmpfs, ramfs, btrfs, xfs, overlay.
inline bool macosOnLinuxNanosecondTimes(long type) {
  const long kinds[] = {0xEF53, 0x01021994, static_cast<long>(0x858458f6), static_cast<long>(0x9123683E),
                        0x58465342, 0x794c7630};
  for (long k : kinds) {
    if (type == k) return true;
  }
  return false;
}

// A file system's type by name. Linux's proc is where this kernel keeps
// links that stand for open descriptors, as macOS keeps them in fdesc.
struct macosOnLinuxStatfs {
  char f_fstypename[16];
};
inline int macosOnLinuxFstatfs(int fd, macosOnLinuxStatfs* st) {
  struct statfs linux_st;
  if (::fstatfs(fd, &linux_st) != 0) return -1;
  ::strcpy(st->f_fstypename, linux_st.f_type == 0x9fa0                          ? "fdesc"
                             : macosOnLinuxNanosecondTimes(linux_st.f_type) ? "apfs"
                                                                             : "linux");
  return 0;
}
#define statfs macosOnLinuxStatfs
#define fstatfs macosOnLinuxFstatfs

// A directory's own attributes: its count of names, which is one on Linux,
// where a directory never has a second name.
#define ATTR_BIT_MAP_COUNT 5
#define ATTR_CMN_RETURNED_ATTRS 0x80000000u
#define ATTR_DIR_LINKCOUNT 0x00000001u
typedef uint32_t attrgroup_t;
struct attrlist {
  unsigned short bitmapcount;
  uint16_t reserved;
  attrgroup_t commonattr, volattr, dirattr, fileattr, forkattr;
};
typedef struct {
  attrgroup_t commonattr, volattr, dirattr, fileattr, forkattr;
} attribute_set_t;
inline int fgetattrlist(int fd, void* list, void* buffer, size_t size, unsigned int) {
  const attrlist* wanted = static_cast<const attrlist*>(list);
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  const size_t need = sizeof(uint32_t) + sizeof(attribute_set_t) + sizeof(uint32_t);
  if (wanted->bitmapcount != ATTR_BIT_MAP_COUNT || wanted->commonattr != ATTR_CMN_RETURNED_ATTRS ||
      wanted->dirattr != ATTR_DIR_LINKCOUNT || size < need || !S_ISDIR(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  const uint32_t length = static_cast<uint32_t>(need), links = 1;
  attribute_set_t returned = {ATTR_CMN_RETURNED_ATTRS, 0, ATTR_DIR_LINKCOUNT, 0, 0};
  ::memcpy(out, &length, sizeof length);
  ::memcpy(out + sizeof length, &returned, sizeof returned);
  ::memcpy(out + sizeof length + sizeof returned, &links, sizeof links);
  return 0;
}
