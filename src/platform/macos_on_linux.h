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

#include <cstdio>
#include <string>

#include "platform/linux_volumes.h"

// Opening a link itself: a path descriptor, which names an entry without
// opening what it holds.
#define O_SYMLINK (O_PATH | O_NOFOLLOW)
// Linux descriptors never keep a volume from being unmounted.
#define O_EVTONLY 0

// A path descriptor takes an owner change only this way.
inline int MacosOnLinuxFchown(int fd, uid_t uid, gid_t gid) { return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH); }
#define fchown MacosOnLinuxFchown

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
// names its own that does: ext4, tmpfs, ramfs, btrfs, xfs, overlay, f2fs.
inline bool MacosOnLinuxNanosecondTimes(long type) {
  const long kinds[] = {0xEF53,     0x01021994, static_cast<long>(0x858458f6), static_cast<long>(0x9123683E),
                        0x58465342, 0x794c7630, static_cast<long>(0xF2F52010)};
  for (long k : kinds) {
    if (type == k) return true;
  }
  return false;
}

// A file system's type by name, as macOS names it where that counts: the
// ones that keep change times in nanoseconds as "apfs" (above), and the
// file systems that stand for descriptors and the kernel's objects, proc
// (/proc/self/fd, where /dev/fd leads) and the one mounted on /dev, are
// named as macOS names the one that holds /dev/fd, "devfs". Linux's
// devtmpfs has tmpfs's magic number, so /dev is told by its device number,
// read once; interrupted calls are made again, as the platform's are.
inline bool MacosOnLinuxOnDev(int fd) {
  static const dev_t dev = [] {
    struct stat st;
    int rc;
    while ((rc = ::stat("/dev", &st)) != 0 && errno == EINTR) {
    }
    return rc == 0 ? st.st_dev : static_cast<dev_t>(-1);
  }();
  struct stat st;
  int rc;
  while ((rc = ::fstat(fd, &st)) != 0 && errno == EINTR) {
  }
  return rc == 0 && st.st_dev == dev;
}
#define MNT_LOCAL 0x00001000u
#define MNT_IGNORE_OWNERSHIP 0x00200000u
struct MacosOnLinuxStatfs {
  char f_fstypename[16];
  uint32_t f_flags;
};
inline int MacosOnLinuxFstatfs(int fd, MacosOnLinuxStatfs* st) {
  struct statfs linux_st;
  if (::fstatfs(fd, &linux_st) != 0) return -1;
  const bool devices = linux_st.f_type == 0x9fa0 || (linux_st.f_type == 0x01021994 && MacosOnLinuxOnDev(fd));
  ::strcpy(st->f_fstypename, devices                                        ? "devfs"
                             : MacosOnLinuxNanosecondTimes(linux_st.f_type) ? "apfs"
                                                                             : "linux");
  // Every Linux file system is local here; devtmpfs is tmpfs to the kernel.
  st->f_flags = MNT_LOCAL | (!devices && LinuxTypeEnforcesOwnership(linux_st.f_type) ? 0 : MNT_IGNORE_OWNERSHIP);
  return 0;
}
#define statfs MacosOnLinuxStatfs
#define fstatfs MacosOnLinuxFstatfs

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

// Access lists of the macOS kind: Linux keeps none, so every entry here has
// none, as on a volume that keeps none.
typedef struct MacosOnLinuxAcl* acl_t;
typedef struct MacosOnLinuxAclEntry* acl_entry_t;
typedef struct MacosOnLinuxAclPermset* acl_permset_t;
typedef int acl_tag_t;
typedef int acl_perm_t;
typedef int acl_type_t;
enum { ACL_TYPE_EXTENDED = 0x100, ACL_FIRST_ENTRY = 0, ACL_NEXT_ENTRY = -1 };
enum { ACL_EXTENDED_ALLOW = 1, ACL_EXTENDED_DENY = 2 };
enum {
  ACL_ADD_FILE = 1 << 2,
  ACL_DELETE = 1 << 4,
  ACL_ADD_SUBDIRECTORY = 1 << 5,
  ACL_DELETE_CHILD = 1 << 6,
  ACL_WRITE_SECURITY = 1 << 11,
  ACL_CHANGE_OWNER = 1 << 12,
};
enum { ID_TYPE_UID = 0, ID_TYPE_GID = 1 };
inline acl_t MacosOnLinuxAclGetFd(int fd, acl_type_t) {
  struct stat st;
  errno = ::fstat(fd, &st) == 0 ? ENOENT : errno;
  return nullptr;
}
inline int MacosOnLinuxAclGetEntry(acl_t, int, acl_entry_t*) {
  errno = EINVAL;
  return -1;
}
inline int MacosOnLinuxAclGetTagType(acl_entry_t, acl_tag_t*) { return errno = EINVAL, -1; }
inline int MacosOnLinuxAclGetPermset(acl_entry_t, acl_permset_t*) { return errno = EINVAL, -1; }
inline int MacosOnLinuxAclGetPerm(acl_permset_t, acl_perm_t) { return 0; }
inline void* MacosOnLinuxAclGetQualifier(acl_entry_t) { return nullptr; }
inline int MacosOnLinuxAclFree(void*) { return 0; }
inline int MacosOnLinuxUuidToId(const unsigned char*, id_t*, int*) { return ENOENT; }
#define acl_get_fd_np MacosOnLinuxAclGetFd
#define acl_get_entry MacosOnLinuxAclGetEntry
#define acl_get_tag_type MacosOnLinuxAclGetTagType
#define acl_get_permset MacosOnLinuxAclGetPermset
#define acl_get_perm_np MacosOnLinuxAclGetPerm
#define acl_get_qualifier MacosOnLinuxAclGetQualifier
#define acl_free MacosOnLinuxAclFree
#define mbr_uuid_to_id MacosOnLinuxUuidToId
