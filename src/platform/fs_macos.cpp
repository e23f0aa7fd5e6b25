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
#include <sys/acl.h>
#include <sys/attr.h>
#if __has_include(<membership.h>)
#include <membership.h>
#else
// The directory service's call is in the system library; some SDKs leave
// its header out.
extern "C" int mbr_uuid_to_id(const unsigned char* uu, id_t* id, int* id_type);
#define ID_TYPE_UID 0
#define ID_TYPE_GID 1
#endif
#endif
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#ifndef __APPLE__
#include "platform/macos_on_linux.h"
#endif
#include "platform/fs_posix.h"
#include "platform/interrupted.h"

namespace platform {
namespace {

// Whether opening an entry of this type could have side effects.
bool OpensWithSideEffects(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode); }

// What a stat record tells, in the tool's terms.
void Describe(const struct stat& st, FileInfo* info) {
  info->IsDir = S_ISDIR(st.st_mode);
  info->IsLink = S_ISLNK(st.st_mode);
  info->Unopenable = OpensWithSideEffects(st.st_mode);
  info->IsDevice = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  info->Dev = static_cast<uint64_t>(st.st_dev);
  info->Ino = static_cast<uint64_t>(st.st_ino);
  info->Links = static_cast<uint64_t>(st.st_nlink);
  info->Uid = static_cast<uint32_t>(st.st_uid);
  info->Gid = static_cast<uint32_t>(st.st_gid);
  info->Mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->Changed = static_cast<uint64_t>(st.st_ctimespec.tv_sec) * 1000000000u +
                  static_cast<uint64_t>(st.st_ctimespec.tv_nsec);
}

// The answer of a stat-family call `rc` that filled `st`.
int Examined(int rc, const struct stat& st, FileInfo* info) {
  if (rc != 0) return errno;
  Describe(st, info);
  return 0;
}

// The numbers fs.h reads are the system's own.
constexpr uint64_t Bits(long value) { return static_cast<uint64_t>(value); }
static_assert(kAllowEntry == Bits(ACL_EXTENDED_ALLOW) && kDenyEntry == Bits(ACL_EXTENDED_DENY), "acl_tag_t");
static_assert(kInheritedEntry == Bits(ACL_ENTRY_INHERITED) && kDirectoryInherit == Bits(ACL_ENTRY_DIRECTORY_INHERIT) &&
                  kOnlyInherit == Bits(ACL_ENTRY_ONLY_INHERIT),
              "acl_flag_t");
static_assert(kReadData == Bits(ACL_READ_DATA) && kAddFile == Bits(ACL_ADD_FILE) && kExecute == Bits(ACL_EXECUTE) &&
                  kDelete == Bits(ACL_DELETE) && kAddSubdirectory == Bits(ACL_ADD_SUBDIRECTORY) &&
                  kDeleteChild == Bits(ACL_DELETE_CHILD) && kReadAttributes == Bits(ACL_READ_ATTRIBUTES) &&
                  kWriteAttributes == Bits(ACL_WRITE_ATTRIBUTES) &&
                  kReadExtAttributes == Bits(ACL_READ_EXTATTRIBUTES) &&
                  kWriteExtAttributes == Bits(ACL_WRITE_EXTATTRIBUTES) && kReadSecurity == Bits(ACL_READ_SECURITY) &&
                  kWriteSecurity == Bits(ACL_WRITE_SECURITY) && kTakeOwnership == Bits(ACL_CHANGE_OWNER) &&
                  kSynchronize == Bits(ACL_SYNCHRONIZE),
              "acl_perm_t");
static_assert(kGenericAll == Bits(KAUTH_ACE_GENERIC_ALL) && kGenericExecute == Bits(KAUTH_ACE_GENERIC_EXECUTE) &&
                  kGenericWrite == Bits(KAUTH_ACE_GENERIC_WRITE) && kGenericRead == Bits(KAUTH_ACE_GENERIC_READ),
              "the kernel's generic rights");
static_assert(kGenericReadRights == Bits(KAUTH_VNODE_GENERIC_READ_BITS) &&
                  kGenericWriteRights == Bits(KAUTH_VNODE_GENERIC_WRITE_BITS) &&
                  kGenericExecuteRights == Bits(KAUTH_VNODE_GENERIC_EXECUTE_BITS) &&
                  kGenericAllRights == Bits(KAUTH_VNODE_GENERIC_ALL_BITS),
              "what the kernel expands the generic rights to");
static_assert(kMacosMountLocal == Bits(MNT_LOCAL) && kMacosMountIgnoreOwnership == Bits(MNT_IGNORE_OWNERSHIP),
              "f_flags");

// Every bit of an entry's rights as the kernel keeps it: asked one right at
// a time, the C library answers only the ones it names, and never the
// generic ones the kernel grants by.
int RightsOf(acl_entry_t entry, uint64_t* rights) {
  acl_permset_mask_t mask = 0;
  if (::acl_get_permset_mask_np(entry, &mask) != 0) return errno;
  *rights = static_cast<uint64_t>(mask);
  return 0;
}

// Every flag of an entry, bit by bit, since the library has no mask of
// them; the bits it does not name answer nothing.
int FlagsOf(acl_entry_t entry, uint64_t* out) {
  acl_flagset_t flags;
  if (::acl_get_flagset_np(entry, &flags) != 0) return errno;
  *out = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if (::acl_get_flag_np(flags, static_cast<acl_flag_t>(1u << bit)) == 1) *out |= uint64_t{1} << bit;
  }
  return 0;
}

int LinkText(ssize_t n, const char* buf, size_t size, std::string* target) {
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == size) return ENAMETOOLONG;
  target->assign(buf, static_cast<size_t>(n));
  return 0;
}

// The directory service's answer for each principal of an access list,
// asked once per run (mbr_uuid_to_id is a call into another process) and
// kept: an account's or group's identity does not change while a run
// lasts, and a principal it cannot name stays unknown, which trusts it
// with nothing (docs/security.md, what a run keeps).
class Principals {
 public:
  int Lookup(const unsigned char* uuid, id_t* id, int* type) {
    for (const Known& k : known_) {
      if (std::memcmp(k.uuid, uuid, sizeof k.uuid) == 0) {
        *id = k.id;
        *type = k.type;
        return k.answer;
      }
    }
    Known k;
    std::memcpy(k.uuid, uuid, sizeof k.uuid);
    k.answer = ::mbr_uuid_to_id(uuid, &k.id, &k.type);
    known_.push_back(k);
    *id = k.id;
    *type = k.type;
    return k.answer;
  }

 private:
  struct Known {
    unsigned char uuid[16];
    id_t id = 0;
    int type = 0;
    int answer = 0;
  };
  std::vector<Known> known_;
};

class MacosFileSystem final : public PosixFileSystem {
 public:
  SystemConstants constants() const override { return SystemConstants{SystemKind::Macos, PATH_MAX, 32}; }

  int OpenEntry(int at, const std::string& name, int* fd, FileInfo* info) override {
    if (int err = StatAt(at, name, info)) return err;
    if (info->Unopenable) {
      *fd = -1;
      return 0;
    }
    const int opened = OpenItself(at, name, info->IsDir);
    if (opened < 0) return errno;
    FileInfo through;
    int err = Fstat(opened, &through);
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

  int OpenListed(int at, const std::string& name, int* fd) override {
    const int opened = OpenItself(at, name, false);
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

  int ReadLink(int fd, int at, const std::string& name, std::string* target) override {
    char buf[PATH_MAX];
#if defined(__APPLE__) && defined(__MAC_13_0)
    if (__builtin_available(macOS 13.0, *)) {
      return LinkText(Repeated(::freadlink, fd, buf, sizeof buf), buf, sizeof buf, target);
    }
#endif
    // Older systems read a link only by name, so the text may come from
    // another link renamed over that name meanwhile, or the name may hold no
    // link by now: the text counts only when the name still leads to the
    // link open at `fd` afterwards. Otherwise the link examined is no longer
    // there, as if it had been removed.
    FileInfo link, now;
    if (int err = Fstat(fd, &link)) return err;
    std::string text;
    const int err =
        LinkText(Repeated(::readlinkat, AtFd(at), name.c_str(), buf, sizeof buf), buf, sizeof buf, &text);
    // The name held no link when it was read: whatever it holds afterwards,
    // the link examined was not there.
    if (err == EINVAL) return ENOENT;
    if (int gone = StatAt(at, name, &now)) return gone;
    if (!SameObject(now, link)) return ENOENT;
    if (err == 0) *target = std::move(text);
    return err;
  }

  int Volume(int fd, VolumeFacts* facts) override {
    struct statfs st;
    if (Repeated(::fstatfs, fd, &st) != 0) return errno;
    *facts = VolumeFacts();
    facts->TypeName.assign(st.f_fstypename, ::strnlen(st.f_fstypename, sizeof st.f_fstypename));
    facts->Magic = static_cast<uint64_t>(st.f_type);
    facts->Flags = static_cast<uint64_t>(st.f_flags);
    facts->Owner = static_cast<uint32_t>(st.f_owner);
    facts->Backing = std::strncmp(st.f_mntfromname, "/dev/", 5) == 0 ? VolumeBacking::Device : VolumeBacking::NoDevice;
    return 0;
  }

  int AccessList(int fd, std::vector<AccessEntry>* entries) override {
    entries->clear();
    acl_t acl = nullptr;
    const int got = RepeatIfInterruptedError([&] {
      acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
      return acl == nullptr ? errno : 0;
    });
    if (acl == nullptr) return got == ENOENT || got == ENOTSUP ? 0 : got;  // none, or none kept there
    const int err = EntriesOf(acl, entries);
    ::acl_free(acl);
    return err;
  }

  int StatusAndAccessList(int fd, FileInfo* info, std::vector<AccessEntry>* entries) override {
    entries->clear();
    filesec_t security = ::filesec_init();
    if (security == nullptr) return ENOMEM;
    struct stat st;
    int err = Repeated(::fstatx_np, fd, &st, security) == 0 ? 0 : errno;
    if (err == 0) {
      Describe(st, info);
      // A copy of the list read with the status, or none: ENOENT, or the
      // mark that the entry has none.
      acl_t acl = nullptr;
      if (::filesec_get_property(security, FILESEC_ACL, &acl) == 0 && acl != nullptr &&
          acl != static_cast<acl_t>(_FILESEC_REMOVE_ACL)) {
        err = EntriesOf(acl, entries);
        ::acl_free(acl);
      }
    }
    ::filesec_free(security);
    return err;
  }

  int ChownFd(int fd, uint32_t uid, uint32_t gid) override {
    return Repeated(::fchown, fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0 ? 0 : errno;
  }

  int Settle(int dir) override {
    // Reading the directory through a stream of its own: the file system
    // reads a directory under the lock a rename in it holds.
    const int second = Repeated(::openat, AtFd(dir), ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (second < 0) return errno;
    DIR* stream = nullptr;
    int err = RepeatIfInterruptedError([&] {
      stream = ::fdopendir(second);
      return stream == nullptr ? errno : 0;
    });
    if (stream == nullptr) {
      ::close(second);
      return err;
    }
    err = RepeatIfInterruptedError([&] {
      errno = 0;
      return ::readdir(stream) == nullptr ? errno : 0;
    });
    ::closedir(stream);
    return err;
  }

  int DirectoryNames(int fd, uint64_t* names) override {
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
    if (Repeated(::fgetattrlist, fd, &wanted, &got, sizeof got, 0u) != 0) return errno;
    // A volume that keeps no such count has no directory hard links.
    *names = (got.returned.dirattr & ATTR_DIR_LINKCOUNT) != 0 ? got.links : 1;
    return 0;
  }

 private:
  // The open of an entry itself, a link included, that examines nothing.
  static int OpenItself(int at, const std::string& name, bool dir) {
    const int evtonly = dir ? 0 : O_EVTONLY;
    return Repeated(::openat, AtFd(at), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_SYMLINK | O_CLOEXEC | evtonly);
  }

  // The entries of `acl`, in the tool's terms.
  int EntriesOf(acl_t acl, std::vector<AccessEntry>* entries) {
    int err = 0;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 0; which = ACL_NEXT_ENTRY) {
      AccessEntry e;
      acl_tag_t tag;
      if (::acl_get_tag_type(entry, &tag) != 0) {
        err = errno;
        break;
      }
      e.Tag = static_cast<uint32_t>(tag);
      if ((err = RightsOf(entry, &e.Rights)) != 0 || (err = FlagsOf(entry, &e.Flags)) != 0) break;
      // A principal the directory service cannot name stays unknown.
      if (void* who = ::acl_get_qualifier(entry)) {
        id_t id = 0;
        int type = 0;
        if (principals_.Lookup(static_cast<const unsigned char*>(who), &id, &type) == 0) {
          e.Who = type == ID_TYPE_UID   ? AccessEntry::kUser
                  : type == ID_TYPE_GID ? AccessEntry::kGroup
                                        : AccessEntry::kUnknown;
          e.Id = static_cast<uint32_t>(id);
        }
        ::acl_free(who);
      }
      entries->push_back(e);
    }
    return err;
  }

  Principals principals_;
};

}  // namespace

FileSystem& SystemFileSystem() {
  static MacosFileSystem fs;
  return fs;
}

}  // namespace platform
