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

// A file system's type by name. Linux's proc is where this kernel keeps
// links that stand for open descriptors, as macOS keeps them in fdesc.
struct macosOnLinuxStatfs {
  char f_fstypename[16];
};
inline int macosOnLinuxFstatfs(int fd, macosOnLinuxStatfs* st) {
  struct statfs linux_st;
  if (::fstatfs(fd, &linux_st) != 0) return -1;
  ::strcpy(st->f_fstypename, linux_st.f_type == 0x9fa0 ? "fdesc" : "linux");
  return 0;
}
#define statfs macosOnLinuxStatfs
#define fstatfs macosOnLinuxFstatfs
