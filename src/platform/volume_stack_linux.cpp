// The stack beneath a Linux volume, one block device at a time: sysfs's
// /sys/dev/block/MAJ:MIN names each by its number, a partition's directory
// lies in its disk's, device mapper lists what it maps in slaves/, and a
// loop device answers the device and inode number of its backing file.
// A path text (the loop's backing_file, the mount's source) only proposes
// a candidate, taken once it is checked to be that object.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/interrupted.h"
#include "platform/volume_stack.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

namespace platform {
namespace {

// Loops of loops deeper than this are not followed: the stack is unknown.
constexpr int kDeepest = 8;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);  // not repeated: an interrupted close may have closed it
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The whole of the small file `name` in `at`.
bool ReadFile(int at, const char* name, std::string* text) {
  Fd fd(Repeated(::openat, at, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return false;
  text->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = Repeated(::read, fd.get(), buf, sizeof buf);
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > (1u << 22)) return false;
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The value of `key` in a sysfs uevent file.
std::string UeventValue(const std::string& uevent, const std::string& key) {
  size_t at = 0;
  while (at < uevent.size()) {
    size_t end = uevent.find('\n', at);
    if (end == std::string::npos) end = uevent.size();
    if (uevent.compare(at, key.size() + 1, key + "=") == 0) return uevent.substr(at + key.size() + 1, end - at - key.size() - 1);
    at = end + 1;
  }
  return std::string();
}

bool StartsWithNumbered(const std::string& name, const char* prefix) {
  const std::string p(prefix);
  if (name.compare(0, p.size(), p) != 0 || name.size() == p.size()) return false;
  for (size_t i = p.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// A device number written MAJ:MIN, as sysfs's "dev" holds it.
bool ParseDevNumber(const std::string& text, uint64_t* number) {
  unsigned maj = 0, min = 0;
  if (std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return false;
  *number = static_cast<uint64_t>(makedev(maj, min));
  return true;
}

bool StackOfEntry(int fd, int depth, VolumeFacts* facts, MountRecord* mount);

// The device `number` and everything below it.
bool FollowDevice(uint64_t number, int depth, VolumeFacts* facts) {
  if (depth > kDeepest || facts->Stack.size() > 64) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(static_cast<dev_t>(number)),
                minor(static_cast<dev_t>(number)));
  Fd dir(Repeated(::open, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string uevent;
  if (!dir.ok() || !ReadFile(dir.get(), "uevent", &uevent)) return false;
  const std::string name = UeventValue(uevent, "DEVNAME");
  BlockDevice device;
  device.Number = number;
  if (UeventValue(uevent, "DEVTYPE") == "partition") {
    // The disk it is a part of holds its directory.
    facts->Stack.push_back(device);
    std::string disk;
    return ReadFile(dir.get(), "../dev", &disk) && ParseDevNumber(Trimmed(disk), &number) &&
           FollowDevice(number, depth + 1, facts);
  }
  std::string removable;
  device.Removable = ReadFile(dir.get(), "removable", &removable) && Trimmed(removable) == "1";
  device.Kind = StartsWithNumbered(name, "loop")    ? BlockDeviceKind::Loop
                : StartsWithNumbered(name, "nbd")   ? BlockDeviceKind::Nbd
                : StartsWithNumbered(name, "ublkb") ? BlockDeviceKind::Ublk
                                                    : BlockDeviceKind::Other;
  const size_t at = facts->Stack.size();
  facts->Stack.push_back(device);
  if (device.Kind == BlockDeviceKind::Loop) {
    // The device node by the kernel's name, taken only as that device.
    Fd loop(Repeated(::open, ("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    struct loop_info64 info;
    if (!loop.ok() || Repeated(::fstat, loop.get(), &st) != 0 || !S_ISBLK(st.st_mode) ||
        static_cast<uint64_t>(st.st_rdev) != number || Repeated(::ioctl, loop.get(), LOOP_GET_STATUS64, &info) != 0) {
      return false;
    }
    std::string text;
    if (!ReadFile(dir.get(), "loop/backing_file", &text)) return false;
    Fd backing(Repeated(::open, Trimmed(text).c_str(), O_PATH | O_CLOEXEC));
    struct stat file;
    if (!backing.ok() || Repeated(::fstat, backing.get(), &file) != 0 ||
        static_cast<uint64_t>(file.st_dev) != info.lo_device || static_cast<uint64_t>(file.st_ino) != info.lo_inode) {
      return false;
    }
    facts->Stack[at].BackingFound = true;
    facts->Stack[at].BackingUid = static_cast<uint32_t>(file.st_uid);
    facts->Stack[at].BackingMode = static_cast<uint32_t>(file.st_mode & 07777);
    MountRecord ignored;
    return StackOfEntry(backing.get(), depth + 1, facts, &ignored);
  }
  // What device mapper (or md) maps onto: each backs this one.
  Fd slaves(Repeated(::openat, dir.get(), "slaves", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!slaves.ok()) return errno == ENOENT;
  // A second descriptor for the stream to take: fcntl's duplicate is not
  // repeated, as close is not.
  const int listed = ::fcntl(slaves.get(), F_DUPFD_CLOEXEC, 0);
  DIR* stream = nullptr;
  if (listed >= 0) {
    RepeatIfInterruptedError([&] {
      stream = ::fdopendir(listed);
      return stream == nullptr ? errno : 0;
    });
  }
  if (stream == nullptr) {
    if (listed >= 0) ::close(listed);
    return false;
  }
  bool known = true;
  for (;;) {
    const struct dirent* e = nullptr;
    const int err = RepeatIfInterruptedError([&] {
      errno = 0;
      e = ::readdir(stream);
      return e == nullptr ? errno : 0;
    });
    if (e == nullptr) {
      known = known && err == 0;
      break;
    }
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    std::string dev;
    uint64_t below = 0;
    known = known && ReadFile(slaves.get(), (entry + "/dev").c_str(), &dev) && ParseDevNumber(Trimmed(dev), &below) &&
            FollowDevice(below, depth + 1, facts);
  }
  ::closedir(stream);
  return known;
}

// The mount the entry open at `fd` is on, from the mount table.
bool MountOf(int fd, MountRecord* mount) {
  struct statx stx;
  uint64_t id = 0;
  if (Repeated(::statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) == 0 &&
      (stx.stx_mask & STATX_MNT_ID) != 0) {
    id = stx.stx_mnt_id;
  } else {
    // Kernels before 5.8 tell it in the descriptor's fdinfo.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    std::string info;
    if (!ReadFile(AT_FDCWD, path, &info)) return false;
    const size_t at = info.find("mnt_id:");
    if (at == std::string::npos || std::sscanf(info.c_str() + at, "mnt_id: %lu", &id) != 1) return false;
  }
  std::string table;
  if (!ReadFile(AT_FDCWD, "/proc/self/mountinfo", &table)) return false;
  *mount = FindMount(table, id);
  return mount->Found;
}

bool StackOfEntry(int fd, int depth, VolumeFacts* facts, MountRecord* mount) {
  struct stat st;
  if (Repeated(::fstat, fd, &st) != 0) return false;
  if (major(st.st_dev) != 0) {
    if (!MountOf(fd, mount)) mount->Found = false;
    return FollowDevice(static_cast<uint64_t>(st.st_dev), depth, facts);
  }
  // An anonymous number: memory, or a file system that numbers its
  // subvolumes itself (Btrfs), whose device the mount's source names.
  if (!MountOf(fd, mount)) return false;
  if (mount->Source.compare(0, 5, "/dev/") != 0) return true;
  Fd source(Repeated(::open, mount->Source.c_str(), O_PATH | O_CLOEXEC));
  struct stat node;
  if (!source.ok() || Repeated(::fstat, source.get(), &node) != 0 || !S_ISBLK(node.st_mode)) return false;
  return FollowDevice(static_cast<uint64_t>(node.st_rdev), depth, facts);
}

int ReadStack(int fd, VolumeFacts* facts) {
  struct stat st;
  if (Repeated(::fstat, fd, &st) != 0) return errno;
  facts->Stack.clear();
  MountRecord mount;
  facts->StackKnown = StackOfEntry(fd, 0, facts, &mount);
  facts->UdisksMount = false;
  facts->MountRecordKnown = false;
  if (!mount.Found && !MountOf(fd, &mount)) return 0;
  std::string utab;
  if (ReadFile(AT_FDCWD, "/run/mount/utab", &utab)) {
    facts->MountRecordKnown = true;
    facts->UdisksMount = UtabSaysUdisks(utab, mount);
  } else {
    facts->MountRecordKnown = errno == ENOENT;
  }
  return 0;
}

// What backs a mount stays while it is mounted, and only root can unmount
// it or give a loop device another file; so a whole answer for a mount,
// known by the id the kernel gives no other mount for as long as it runs
// (Linux 6.8 and later), is read once per process: some thirty calls of
// sysfs and the mount tables for each directory otherwise. Older kernels,
// whose ids are reused, read it every time.
struct KnownStack {
  uint64_t mount;
  uint64_t dev;
  VolumeFacts facts;
};
std::mutex known_stacks_lock;
std::vector<KnownStack> known_stacks;

bool UniqueMountOf(int fd, uint64_t* mount, uint64_t* dev) {
  struct statx stx;
  if (Repeated(::statx, fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID_UNIQUE, &stx) != 0 ||
      (stx.stx_mask & STATX_MNT_ID_UNIQUE) == 0) {
    return false;
  }
  *mount = stx.stx_mnt_id;
  *dev = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  return true;
}

}  // namespace

int ReadVolumeStack(int fd, VolumeFacts* facts) {
  uint64_t mount = 0, dev = 0;
  const bool unique = UniqueMountOf(fd, &mount, &dev);
  if (unique) {
    std::lock_guard<std::mutex> hold(known_stacks_lock);
    for (const KnownStack& k : known_stacks) {
      if (k.mount != mount || k.dev != dev) continue;
      facts->Stack = k.facts.Stack;
      facts->StackKnown = k.facts.StackKnown;
      facts->MountRecordKnown = k.facts.MountRecordKnown;
      facts->UdisksMount = k.facts.UdisksMount;
      return 0;
    }
  }
  const int err = ReadStack(fd, facts);
  // An answer that could not be read whole may read otherwise next time.
  if (err == 0 && unique && facts->StackKnown && facts->MountRecordKnown) {
    std::lock_guard<std::mutex> hold(known_stacks_lock);
    known_stacks.push_back(KnownStack{mount, dev, *facts});
  }
  return err;
}

}  // namespace platform
