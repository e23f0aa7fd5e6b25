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
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>
#include <stdarg.h>
#include <stdlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/linux_volume_types.h"
#include "platform/interrupted.h"
// Access lists of the macOS kind, which no kernel here enforces.
#include "platform/macos_acl_on_linux.h"
#include "platform/volume_stack.h"

// The calls the macOS layer makes of its system, counted at the layer's
// boundary so that a run tells how many a Mac would be asked for
// (bench/run.sh): written, one "name count" line each, to the file that
// FSOPS_MACOS_CALLS names when the process ends, and to nothing otherwise.
// Each counts once per call made of it, whatever Linux makes of it beneath.
enum MacosOnLinuxCall {
  kMacosOpenat, kMacosFstat, kMacosFstatat, kMacosFchown, kMacosClose, kMacosReadlinkat, kMacosMkdirat,
  kMacosFstatfs, kMacosFgetattrlist, kMacosGetattrlistbulk, kMacosFstatxNp, kMacosAclGetFd, kMacosMbrUuidToId,
  kMacosFcntl, kMacosGetdirentries, kMacosCallKinds
};
constexpr const char* kMacosOnLinuxCallNames[kMacosCallKinds] = {
    "openat", "fstat", "fstatat", "fchown", "close", "readlinkat", "mkdirat", "fstatfs", "fgetattrlist",
    "getattrlistbulk", "fstatx_np", "acl_get_fd_np", "mbr_uuid_to_id", "fcntl", "getdirentries64"};
struct MacosOnLinuxCallCounts {
  uint64_t Made[kMacosCallKinds] = {};
  ~MacosOnLinuxCallCounts() {
    const char* to = ::getenv("FSOPS_MACOS_CALLS");
    if (to == nullptr || *to == '\0') return;
    std::FILE* out = std::fopen(to, "w");
    if (out == nullptr) return;
    for (int i = 0; i < kMacosCallKinds; ++i) std::fprintf(out, "%s %llu\n", kMacosOnLinuxCallNames[i],
                                                           static_cast<unsigned long long>(Made[i]));
    std::fclose(out);
  }
};
inline MacosOnLinuxCallCounts macos_on_linux_calls;
inline void MacosOnLinuxCount(MacosOnLinuxCall call) { ++macos_on_linux_calls.Made[call]; }

// The calls macOS has as Linux does, counted and handed on.
inline int MacosOnLinuxOpenat(int at, const char* name, int flags, ...) {
  MacosOnLinuxCount(kMacosOpenat);
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return ::openat(at, name, flags, mode);
}
inline int MacosOnLinuxFstat(int fd, struct stat* st) {
  MacosOnLinuxCount(kMacosFstat);
  return ::fstat(fd, st);
}
inline int MacosOnLinuxFstatat(int at, const char* name, struct stat* st, int flags) {
  MacosOnLinuxCount(kMacosFstatat);
  return ::fstatat(at, name, st, flags);
}
inline int MacosOnLinuxClose(int fd) {
  MacosOnLinuxCount(kMacosClose);
  return ::close(fd);
}
inline ssize_t MacosOnLinuxReadlinkat(int at, const char* name, char* buf, size_t size) {
  MacosOnLinuxCount(kMacosReadlinkat);
  return ::readlinkat(at, name, buf, size);
}
inline int MacosOnLinuxMkdirat(int at, const char* name, mode_t mode) {
  MacosOnLinuxCount(kMacosMkdirat);
  return ::mkdirat(at, name, mode);
}
inline int MacosOnLinuxFcntl(int fd, int cmd, ...) {
  MacosOnLinuxCount(kMacosFcntl);
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  return ::fcntl(fd, cmd, arg);
}
// A stream of the C library: macOS's reads the directory a buffer at a
// time (getdirentries64), here taken as one call per 4 KiB of its records
// (a name's record: 21 bytes, the name and its NUL, to 4 bytes), one more
// at the end; opening and closing it makes no call but the close.
struct MacosOnLinuxDir {
  DIR* Dir;
  size_t Left = 0;  // bytes left in the buffer of the last read counted
};
inline MacosOnLinuxDir* MacosOnLinuxFdopendir(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) return nullptr;
  return new MacosOnLinuxDir{dir};
}
inline struct dirent* MacosOnLinuxReaddir(MacosOnLinuxDir* dir) {
  struct dirent* entry = ::readdir(dir->Dir);
  const size_t record = entry == nullptr ? 0 : (21 + std::strlen(entry->d_name) + 1 + 3) & ~size_t{3};
  if (entry == nullptr || record > dir->Left) {
    MacosOnLinuxCount(kMacosGetdirentries);
    dir->Left = 4096;
  }
  if (entry != nullptr) dir->Left -= record;
  return entry;
}
inline int MacosOnLinuxClosedir(MacosOnLinuxDir* dir) {
  MacosOnLinuxCount(kMacosClose);
  const int rc = ::closedir(dir->Dir);
  delete dir;
  return rc;
}

// Opening a link itself: a path descriptor, which names an entry without
// opening what it holds.
#define O_SYMLINK (O_PATH | O_NOFOLLOW)
// Linux descriptors never keep a volume from being unmounted.
#define O_EVTONLY 0

// A path descriptor takes an owner change only this way.
inline int MacosOnLinuxFchown(int fd, uid_t uid, gid_t gid) {
  MacosOnLinuxCount(kMacosFchown);
  return ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
}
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
  MacosOnLinuxCount(kMacosFstatfs);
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
  MacosOnLinuxCount(kMacosFgetattrlist);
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

// The bulk listing of a directory's entries, as XNU packs it: each record
// its length (to 8 bytes, the padding included), the attributes it holds
// (attribute_set_t), then each asked for in the order of its bit, 4-byte
// aligned: the name's reference (offset from the reference itself, length
// with the NUL), the device (a 32-bit dev_t), the object type (enum vtype),
// the 64-bit file id; then the name's text, NUL-terminated. ATTR_CMN_ERROR
// is packed, first, only for an entry whose attributes could not be read:
// here none is listed, so it never is.
// Linux's entries come from getdents64 on the descriptor itself and each is
// examined by statx without following a link; one that went away in
// between is left out, as from a listing made a moment later. An entry that
// does not fit waits for the next call: the descriptor is set back to it.
// Answers the count of records, 0 at the end.
#define ATTR_CMN_NAME 0x00000001u
#define ATTR_CMN_DEVID 0x00000002u
#define ATTR_CMN_OBJTYPE 0x00000008u
#define ATTR_CMN_FILEID 0x02000000u
#define ATTR_CMN_ERROR 0x20000000u
typedef struct attrreference {
  int32_t attr_dataoffset;
  uint32_t attr_length;
} attrreference_t;
inline uint32_t MacosOnLinuxObjectType(uint16_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 1;
    case S_IFDIR: return 2;
    case S_IFBLK: return 3;
    case S_IFCHR: return 4;
    case S_IFLNK: return 5;
    case S_IFSOCK: return 6;
    case S_IFIFO: return 7;
    default: return 0;
  }
}
inline int getattrlistbulk(int fd, void* list, void* buffer, size_t size, uint64_t options) {
  MacosOnLinuxCount(kMacosGetattrlistbulk);
  const attrlist* wanted = static_cast<const attrlist*>(list);
  const attrgroup_t known =
      ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_ERROR | ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID;
  if (wanted->bitmapcount != ATTR_BIT_MAP_COUNT || (wanted->commonattr & ~known) != 0 ||
      (wanted->commonattr & (ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME)) != (ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_NAME) ||
      wanted->volattr || wanted->dirattr || wanted->fileattr || wanted->forkattr || options != 0) {
    errno = EINVAL;
    return -1;
  }
  char* out = static_cast<char*>(buffer);
  size_t used = 0;
  int count = 0;
  char dents[4096];
  for (;;) {
    const off_t before = ::lseek(fd, 0, SEEK_CUR);
    const long n = platform::Repeated(::syscall, static_cast<long>(SYS_getdents64), fd, static_cast<char*>(dents),
                                      sizeof dents);
    // A directory removed reads as empty, as the C library takes it.
    if (n < 0 && errno != ENOENT) return -1;
    if (n <= 0) return count;
    off_t resume = before;  // where the first entry not packed begins
    for (long pos = 0; pos < n;) {
      struct linux_dirent64 {
        uint64_t d_ino;
        int64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
      } entry;
      std::memcpy(&entry, dents + pos, offsetof(linux_dirent64, d_type) + 1);
      const char* name = dents + pos + 19;
      pos += entry.d_reclen;
      const off_t after = static_cast<off_t>(entry.d_off);
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        resume = after;
        continue;
      }
      struct statx stx;
      if (platform::Repeated(::statx, fd, name, AT_SYMLINK_NOFOLLOW, static_cast<unsigned>(STATX_TYPE | STATX_INO),
                             &stx) != 0) {
        if (errno == ENOENT) {
          resume = after;
          continue;
        }
        // Read again from this entry on by the next call.
        const int err = errno;
        ::lseek(fd, resume, SEEK_SET);
        errno = err;
        return -1;
      }
      const size_t name_size = std::strlen(name) + 1;
      const size_t fixed = sizeof(uint32_t) + sizeof(attribute_set_t) + sizeof(attrreference_t) +
                           ((wanted->commonattr & ATTR_CMN_DEVID) ? 4 : 0) +
                           ((wanted->commonattr & ATTR_CMN_OBJTYPE) ? 4 : 0) +
                           ((wanted->commonattr & ATTR_CMN_FILEID) ? 8 : 0);
      const size_t length = (fixed + ((name_size + 3) & ~size_t{3}) + 7) & ~size_t{7};
      if (used + length > size) {
        ::lseek(fd, resume, SEEK_SET);
        if (count == 0) {
          errno = ERANGE;
          return -1;
        }
        return count;
      }
      char* record = out + used;
      std::memset(record, 0, length);
      const uint32_t record_length = static_cast<uint32_t>(length);
      attribute_set_t returned = {wanted->commonattr & ~ATTR_CMN_ERROR, 0, 0, 0, 0};
      std::memcpy(record, &record_length, sizeof record_length);
      std::memcpy(record + 4, &returned, sizeof returned);
      char* field = record + 4 + sizeof returned;
      const attrreference_t ref = {static_cast<int32_t>(fixed - static_cast<size_t>(field - record)),
                                   static_cast<uint32_t>(name_size)};
      std::memcpy(field, &ref, sizeof ref);
      field += sizeof ref;
      if (wanted->commonattr & ATTR_CMN_DEVID) {
        const uint32_t dev = static_cast<uint32_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
        std::memcpy(field, &dev, sizeof dev);
        field += sizeof dev;
      }
      if (wanted->commonattr & ATTR_CMN_OBJTYPE) {
        const uint32_t type = MacosOnLinuxObjectType(stx.stx_mode);
        std::memcpy(field, &type, sizeof type);
        field += sizeof type;
      }
      if (wanted->commonattr & ATTR_CMN_FILEID) {
        const uint64_t id = stx.stx_ino;
        std::memcpy(field, &id, sizeof id);
      }
      std::memcpy(record + fixed, name, name_size);
      used += length;
      ++count;
      resume = after;
    }
  }
}

// The access-list calls of macos_acl_on_linux.h, counted.
inline acl_t MacosOnLinuxCountedAclGetFd(int fd, acl_type_t type) {
  MacosOnLinuxCount(kMacosAclGetFd);
  return MacosOnLinuxAclGetFd(fd, type);
}
inline int MacosOnLinuxCountedUuidToId(const unsigned char* uuid, id_t* id, int* type) {
  MacosOnLinuxCount(kMacosMbrUuidToId);
  return MacosOnLinuxUuidToId(uuid, id, type);
}
// The status and the access list of an open entry at once: fstat, and the
// list the shim reads for acl_get_fd_np, kept in the filesec_t.
typedef struct MacosOnLinuxFilesec {
  acl_t Acl;
} * filesec_t;
enum filesec_property_t { FILESEC_ACL = 5 };
#define _FILESEC_REMOVE_ACL (reinterpret_cast<void*>(1))
inline filesec_t filesec_init() { return new MacosOnLinuxFilesec{nullptr}; }
inline void filesec_free(filesec_t security) {
  if (security->Acl != nullptr) MacosOnLinuxAclFree(security->Acl);
  delete security;
}
inline int fstatx_np(int fd, struct stat* st, filesec_t security) {
  MacosOnLinuxCount(kMacosFstatxNp);
  if (::fstat(fd, st) != 0) return -1;
  if (security->Acl != nullptr) MacosOnLinuxAclFree(security->Acl);
  security->Acl = MacosOnLinuxAclGetFd(fd, ACL_TYPE_EXTENDED);
  // No list, or a volume that keeps none, is no failure, as on a Mac; any
  // other answer is the call's.
  return security->Acl != nullptr || errno == ENOENT || errno == ENOTSUP ? 0 : -1;
}
// The list is the caller's to free, as a copy of the one kept.
inline int filesec_get_property(filesec_t security, filesec_property_t property, void* out) {
  if (property != FILESEC_ACL || security->Acl == nullptr) {
    errno = ENOENT;
    return -1;
  }
  *static_cast<acl_t*>(out) = security->Acl;
  security->Acl = nullptr;
  return 0;
}
#undef acl_get_fd_np
#define acl_get_fd_np MacosOnLinuxCountedAclGetFd
#undef mbr_uuid_to_id
#define mbr_uuid_to_id MacosOnLinuxCountedUuidToId

// Last, so that the shim's own calls beneath are Linux's, uncounted.
#define openat MacosOnLinuxOpenat
#define fstat MacosOnLinuxFstat
#define fstatat MacosOnLinuxFstatat
#define close MacosOnLinuxClose
#define readlinkat MacosOnLinuxReadlinkat
#define mkdirat MacosOnLinuxMkdirat
#define fcntl MacosOnLinuxFcntl
#define DIR MacosOnLinuxDir
#define fdopendir MacosOnLinuxFdopendir
#define readdir MacosOnLinuxReaddir
#define closedir MacosOnLinuxClosedir
