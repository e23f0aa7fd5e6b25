// What the macOS layer needs and Linux lacks, so that the macOS layer's own
// sources run on the Linux kernel in the tests (the build with
// FSOPS_RULES=macos) and the rule book decides over what they answer as on
// a Mac. It only translates: Linux's facts in macOS's terms (type names,
// mount flags, access lists), never a decision of its own. Never part of a
// build for macOS.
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
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/linux_volume_types.h"
#include "platform/interrupted.h"
// Access lists of the macOS kind, which no kernel here enforces.
#include "platform/macos_acl_on_linux.h"
#include "platform/volume_stack.h"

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

#define MNT_LOCAL 0x00001000u
#define MNT_IGNORE_OWNERSHIP 0x00200000u

// Each Linux file-system type (f_type, core/linux_volume_types.h) as the
// macOS volume it stands in for: those whose kernel checks every change of
// a name and counts links (kLinuxTypesKeepingOwners, the one list) as
// local APFS, which keeps owners and stamps nanoseconds; ramfs, whose
// owners the tests treat as a volume's that takes the full form, and
// overlay, whose link counts are its layers', as APFS mounted ignoring
// ownership; proc, which holds the kernel's handles on descriptors, as
// devfs, which holds /dev/fd on macOS. Any other type keeps a name of its
// own.
struct MacosOnLinuxType {
  uint64_t magic;
  const char* name;
  uint32_t flags;
};
constexpr MacosOnLinuxType kMacosOnLinuxKeepingOwners = {0, "apfs", MNT_LOCAL};  // any type of the list
constexpr MacosOnLinuxType kMacosOnLinuxTypes[] = {
    {kLinuxRamfs, "apfs", MNT_LOCAL | MNT_IGNORE_OWNERSHIP},
    {kLinuxOverlay, "apfs", MNT_LOCAL | MNT_IGNORE_OWNERSHIP},
    {kLinuxProc, "devfs", MNT_LOCAL},
};
constexpr MacosOnLinuxType kMacosOnLinuxDev = {kLinuxTmpfs, "devfs", MNT_LOCAL};  // devtmpfs on /dev

// Whether `fd` is on the file system mounted on /dev: devtmpfs has tmpfs's
// magic number, so it is told by its device number, read once. It stands in
// for macOS's devfs as proc does.
inline bool MacosOnLinuxOnDev(int fd) {
  static const dev_t dev = [] {
    struct stat st;
    return platform::Repeated(::stat, "/dev", &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
  }();
  struct stat st;
  return platform::Repeated(::fstat, fd, &st) == 0 && st.st_dev == dev;
}

// Who mounted the volume, as macOS tells it in f_owner, from what backs it
// here: the owner of a loop device's backing file, the account that would
// have attached that disk image; macOS's unknown account (99, _unknown)
// for what a console user mounts there (a removable or network block
// device, a mount that udisks made for a user) and for a stack that could
// not be read, whose mounter nothing names; root for the rest.
constexpr uid_t kMacosOnLinuxUnknownOwner = 99;
inline uid_t MacosOnLinuxMountOwner(int fd) {
  platform::VolumeFacts facts;
  if (platform::ReadVolumeStack(fd, &facts) != 0 || !facts.StackKnown || !facts.MountRecordKnown ||
      facts.UdisksMount) {
    return kMacosOnLinuxUnknownOwner;
  }
  for (const platform::BlockDevice& d : facts.Stack) {
    if (d.Kind == platform::BlockDeviceKind::Loop) {
      if (!d.BackingFound) return kMacosOnLinuxUnknownOwner;
      if (d.BackingUid != 0) return static_cast<uid_t>(d.BackingUid);
    }
    if (d.Removable || d.Kind == platform::BlockDeviceKind::Nbd || d.Kind == platform::BlockDeviceKind::Ublk) {
      return kMacosOnLinuxUnknownOwner;
    }
  }
  return 0;
}

struct MacosOnLinuxStatfs {
  char f_fstypename[16];
  uint32_t f_flags;
  uint32_t f_type;
  uid_t f_owner;
  char f_mntfromname[32];
};
inline int MacosOnLinuxFstatfs(int fd, MacosOnLinuxStatfs* st) {
  struct statfs linux_st;
  struct stat entry;
  if (::fstatfs(fd, &linux_st) != 0 || ::fstat(fd, &entry) != 0) return -1;
  const uint64_t type = static_cast<uint64_t>(static_cast<unsigned long>(linux_st.f_type) & 0xFFFFFFFFu);
  const MacosOnLinuxType* as = nullptr;
  for (const MacosOnLinuxType& t : kMacosOnLinuxTypes) {
    if (t.magic == type) as = &t;
  }
  // The list has the last word over the rows above.
  for (uint64_t t : kLinuxTypesKeepingOwners) {
    if (t == type) as = &kMacosOnLinuxKeepingOwners;
  }
  if (type == kMacosOnLinuxDev.magic && MacosOnLinuxOnDev(fd)) as = &kMacosOnLinuxDev;
  ::snprintf(st->f_fstypename, sizeof st->f_fstypename, "%s", as ? as->name : "linux");
  // Every Linux file system is local here.
  st->f_flags = as ? as->flags : MNT_LOCAL;
  st->f_type = static_cast<uint32_t>(type);
  st->f_owner = MacosOnLinuxMountOwner(fd);
  ::snprintf(st->f_mntfromname, sizeof st->f_mntfromname, "%s", major(entry.st_dev) != 0 ? "/dev/disk" : "linux");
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
