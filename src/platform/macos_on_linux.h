// What the macOS layer needs and Linux lacks, so that the macOS layer's own
// sources, and so its decisions, run on the Linux kernel in the tests (the
// build with FSOPS_RULES=macos). Never part of a build for macOS.
#pragma once

#ifdef __APPLE__
#error "the macOS layer builds against the system's own headers on macOS"
#endif

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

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

// A file system's type by name, as macOS names it where that counts: the
// file systems that stand for descriptors and the kernel's objects, proc
// (/proc/self/fd, where /dev/fd leads) and devtmpfs (/dev), are named as
// macOS names the one that holds /dev/fd, "devfs". Linux tells a devtmpfs
// only in the mount table (its magic number is tmpfs's).
inline std::string macosOnLinuxMountType(uint64_t id) {
  FILE* table = std::fopen("/proc/self/mountinfo", "re");
  if (table == nullptr) return "";
  std::string type;
  char line[4096];
  const std::string prefix = std::to_string(id) + " ";
  while (type.empty() && std::fgets(line, sizeof line, table) != nullptr) {
    const std::string l = line;
    const size_t dash = l.find(" - ");
    if (l.compare(0, prefix.size(), prefix) != 0 || dash == std::string::npos) continue;
    type = l.substr(dash + 3, l.find(' ', dash + 3) - dash - 3);
  }
  std::fclose(table);
  return type;
}
struct macosOnLinuxStatfs {
  char f_fstypename[16];
};
inline int macosOnLinuxFstatfs(int fd, macosOnLinuxStatfs* st) {
  struct statfs linux_st;
  if (::fstatfs(fd, &linux_st) != 0) return -1;
  bool devices = linux_st.f_type == 0x9fa0;
  struct statx sx;
  if (!devices && linux_st.f_type == 0x01021994 && ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    devices = macosOnLinuxMountType(sx.stx_mnt_id) == "devtmpfs";
  }
  ::strcpy(st->f_fstypename, devices ? "devfs" : "linux");
  return 0;
}
#define statfs macosOnLinuxStatfs
#define fstatfs macosOnLinuxFstatfs

// Access lists of the macOS kind: Linux keeps none, so every entry here has
// none, as on a volume that keeps none.
typedef struct macosOnLinuxAcl* acl_t;
typedef struct macosOnLinuxAclEntry* acl_entry_t;
typedef struct macosOnLinuxAclPermset* acl_permset_t;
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
inline acl_t macosOnLinuxAclGetFd(int fd, acl_type_t) {
  struct stat st;
  errno = ::fstat(fd, &st) == 0 ? ENOENT : errno;
  return nullptr;
}
inline int macosOnLinuxAclGetEntry(acl_t, int, acl_entry_t*) {
  errno = EINVAL;
  return -1;
}
inline int macosOnLinuxAclGetTagType(acl_entry_t, acl_tag_t*) { return errno = EINVAL, -1; }
inline int macosOnLinuxAclGetPermset(acl_entry_t, acl_permset_t*) { return errno = EINVAL, -1; }
inline int macosOnLinuxAclGetPerm(acl_permset_t, acl_perm_t) { return 0; }
inline void* macosOnLinuxAclGetQualifier(acl_entry_t) { return nullptr; }
inline int macosOnLinuxAclFree(void*) { return 0; }
inline int macosOnLinuxUuidToId(const unsigned char*, id_t*, int*) { return ENOENT; }
#define acl_get_fd_np macosOnLinuxAclGetFd
#define acl_get_entry macosOnLinuxAclGetEntry
#define acl_get_tag_type macosOnLinuxAclGetTagType
#define acl_get_permset macosOnLinuxAclGetPermset
#define acl_get_perm_np macosOnLinuxAclGetPerm
#define acl_get_qualifier macosOnLinuxAclGetQualifier
#define acl_free macosOnLinuxAclFree
#define mbr_uuid_to_id macosOnLinuxUuidToId
