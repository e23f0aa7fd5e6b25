// macOS: O_SYMLINK opens a symbolic link itself, O_NONBLOCK keeps the open of
// a FIFO from waiting, and O_EVTONLY keeps the descriptor from holding its
// volume busy (an owner change does not depend on the open mode). Devices
// and sockets cannot be opened without side effects: they are examined by
// name only, and never changed. The owner change of an open entry is fchown
// on its descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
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

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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
  int opened = ::openat(at, name, O_RDONLY | O_NONBLOCK | O_SYMLINK | O_CLOEXEC | evtonly);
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

int SystemOnDescriptorFileSystem(int fd, bool* answer) {
  // Since 10.9 the descriptor nodes (/dev/fd/N) live on the devfs mount
  // beside the devices: its type name is "devfs", and "fdesc" is only the
  // vnode tag, which fstatfs never reports.
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return errno;
  *answer = std::strcmp(st.f_fstypename, "devfs") == 0;
  return 0;
}

namespace {

// The rights of one entry, in the tool's terms.
uint32_t rightsOf(acl_permset_t perms) {
  const struct {
    acl_perm_t perm;
    uint32_t right;
  } known[] = {
      {ACL_ADD_FILE, kAddFile},         {ACL_ADD_SUBDIRECTORY, kAddSubdirectory},
      {ACL_DELETE_CHILD, kDeleteChild}, {ACL_DELETE, kDelete},
      {ACL_WRITE_SECURITY, kWriteSecurity}, {ACL_CHANGE_OWNER, kTakeOwnership},
  };
  uint32_t rights = 0;
  for (const auto& k : known) {
    if (::acl_get_perm_np(perms, k.perm) == 1) rights |= k.right;
  }
  return rights;
}

}  // namespace

int SystemAccessList(int fd, std::vector<AccessEntry>* entries) {
  entries->clear();
  acl_t acl = ::acl_get_fd_np(fd, ACL_TYPE_EXTENDED);
  if (acl == nullptr) return errno == ENOENT || errno == ENOTSUP ? 0 : errno;  // none, or none kept there
  int err = 0;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 0; which = ACL_NEXT_ENTRY) {
    AccessEntry e;
    acl_tag_t tag;
    acl_permset_t perms;
    if (::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0) {
      err = errno;
      break;
    }
    e.Allow = tag == ACL_EXTENDED_ALLOW;
    e.Rights = rightsOf(perms);
    // A principal the directory service cannot name stays unknown.
    if (void* who = ::acl_get_qualifier(entry)) {
      id_t id = 0;
      int type = 0;
      if (::mbr_uuid_to_id(static_cast<const unsigned char*>(who), &id, &type) == 0) {
        e.Who = type == ID_TYPE_UID ? AccessEntry::kUser : type == ID_TYPE_GID ? AccessEntry::kGroup : AccessEntry::kUnknown;
        e.Id = static_cast<uint32_t>(id);
      }
      ::acl_free(who);
    }
    entries->push_back(e);
  }
  ::acl_free(acl);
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

size_t SystemMaxLinks() { return 32; }

}  // namespace platform
