// The file-system and account calls beneath directory creation and the
// ownership walk, behind an interface so that the logic above it runs the same
// over the system and over a scripted substitute in tests.
//
// Each operation answers what the system says, 0 or the system's error
// number, and decides nothing: which volumes, links and entries are trusted
// is the rule book's (ownership/trust_rules.h). Most operations are one
// system call; these take more: OpenEntry (an open and an examination, on
// macOS an examination by name first), ReadLink on macOS before 13,
// IsEmptyDirectory, Volume, AccessList and StatusAndAccessList on macOS (a
// call per access-list entry besides), Settle where it needs a
// descriptor or a stream of its own, and CloseAll where the system closes
// no range at once. A system call that a signal interrupted is made again inside the
// operation (platform/interrupted.h), so that no operation answers EINTR
// unless it says so below (OpenStream, Close, GetPwnam); the callers never
// repeat one. Nothing here resolves a path through a symbolic link either:
// every call names one entry relative to an open directory, so that the
// caller decides which links it trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"

namespace platform {

// Stands for the working directory where a directory descriptor is expected,
// so that `at` calls with it resolve a name the way the path calls do.
constexpr int kAtCwd = -1000;

// The all-ones group argument of an owner change: leave the group unchanged.
constexpr uint32_t kKeepGroup = 0xFFFFFFFFu;

// What an examination tells about one entry.
struct FileInfo {
  bool IsDir = false;
  bool IsLink = false;
  // Opening it would have side effects (a device or socket where the system
  // has no way to open an entry just to name it): it is examined by name
  // only, and never opened or changed.
  bool Unopenable = false;
  bool IsDevice = false;  // a character or block device
  uint64_t Dev = 0;  // device and inode number: which object it is
  uint64_t Ino = 0;
  uint64_t Links = 1;  // hard links to it
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  uint32_t Mode = 0;     // permission bits with the sticky and set-id bits (07777)
  uint64_t Changed = 0;  // the status change time, in nanoseconds
};

// Whether two examinations describe one object.
inline bool SameObject(const FileInfo& a, const FileInfo& b) { return a.Dev == b.Dev && a.Ino == b.Ino; }

// One entry of an entry's access list beyond its mode, as the system keeps
// it: whom it names, its tag, its rights and its flags, the system's own
// numbers (macOS's sys/acl.h and sys/kauth.h), every bit the kernel keeps,
// read by nobody here: what they grant is the rule book's.
struct AccessEntry {
  enum Principal : uint8_t { kUser, kGroup, kUnknown };  // unknown: no user or group the system can name
  Principal Who = kUnknown;
  uint32_t Id = 0;       // the user or group id
  uint32_t Tag = 0;      // kAllowEntry, kDenyEntry, or another of the system's tags
  uint64_t Rights = 0;   // the entry's rights, every bit (acl_permset_mask_t)
  uint64_t Flags = 0;    // the acl_flag_t bits of the entry (inheritance)
};
// macOS's tags of an entry (acl_tag_t).
constexpr uint32_t kAllowEntry = 1;  // ACL_EXTENDED_ALLOW
constexpr uint32_t kDenyEntry = 2;   // ACL_EXTENDED_DENY
// The flags of an entry that anything here reads.
constexpr uint64_t kInheritedEntry = 1u << 4;  // ACL_ENTRY_INHERITED: it came from the parent, and applies here
constexpr uint64_t kDirectoryInherit = 1u << 6;  // ACL_ENTRY_DIRECTORY_INHERIT: new subdirectories take it
constexpr uint64_t kOnlyInherit = 1u << 8;     // ACL_ENTRY_ONLY_INHERIT: for what is made inside, not for this
// The named rights of macOS's access lists (acl_perm_t).
constexpr uint64_t kReadData = 1u << 1;         // ACL_READ_DATA, ACL_LIST_DIRECTORY
constexpr uint64_t kAddFile = 1u << 2;          // ACL_ADD_FILE, of a directory: make or move in a file
constexpr uint64_t kExecute = 1u << 3;          // ACL_EXECUTE, ACL_SEARCH
constexpr uint64_t kDelete = 1u << 4;           // ACL_DELETE, of the entry itself: remove or move it out
constexpr uint64_t kAddSubdirectory = 1u << 5;  // ACL_ADD_SUBDIRECTORY, of a directory: make or move in one
constexpr uint64_t kDeleteChild = 1u << 6;      // ACL_DELETE_CHILD, of a directory: remove or move out any entry
constexpr uint64_t kReadAttributes = 1u << 7;   // ACL_READ_ATTRIBUTES
constexpr uint64_t kWriteAttributes = 1u << 8;  // ACL_WRITE_ATTRIBUTES
constexpr uint64_t kReadExtAttributes = 1u << 9;    // ACL_READ_EXTATTRIBUTES
constexpr uint64_t kWriteExtAttributes = 1u << 10;  // ACL_WRITE_EXTATTRIBUTES
constexpr uint64_t kReadSecurity = 1u << 11;    // ACL_READ_SECURITY
constexpr uint64_t kWriteSecurity = 1u << 12;   // ACL_WRITE_SECURITY: change the mode and the access list
constexpr uint64_t kTakeOwnership = 1u << 13;   // ACL_CHANGE_OWNER: make oneself the owner
constexpr uint64_t kSynchronize = 1u << 20;     // ACL_SYNCHRONIZE
// The generic rights the kernel keeps beside them (KAUTH_ACE_GENERIC_*),
// outside what the C library names, and the rights it expands each to when
// it evaluates an entry (KAUTH_VNODE_GENERIC_*_BITS).
constexpr uint64_t kGenericAll = 1u << 21;
constexpr uint64_t kGenericExecute = 1u << 22;
constexpr uint64_t kGenericWrite = 1u << 23;
constexpr uint64_t kGenericRead = 1u << 24;
constexpr uint64_t kGenericReadRights = kReadData | kReadAttributes | kReadExtAttributes | kReadSecurity;
constexpr uint64_t kGenericWriteRights = kAddFile | kAddSubdirectory | kDelete | kDeleteChild | kWriteAttributes |
                                         kWriteExtAttributes | kWriteSecurity;
constexpr uint64_t kGenericExecuteRights = kExecute;
constexpr uint64_t kGenericAllRights = kGenericReadRights | kGenericWriteRights | kGenericExecuteRights;

// Which system the tool runs on, and its fixed limits.
enum class SystemKind : uint8_t { Linux, Macos };
struct SystemConstants {
  SystemKind Kind = SystemKind::Linux;
  // The size, terminating NUL included, beyond which the system refuses a
  // path text: a path of PathMax bytes or more fails with ENAMETOOLONG.
  size_t PathMax = 4096;
  // The most symbolic links the system follows in resolving one path; one
  // more fails with ELOOP.
  size_t MaxLinks = 40;
};

// What backs a volume, as its mount tells.
enum class VolumeBacking : uint8_t {
  Unknown,
  Device,    // a block device (Linux: a device number with a major; macOS: mounted from /dev/...)
  NoDevice,  // memory, the kernel's own objects, another file system or a server
};

// What a Linux block device under a volume is, by the name its driver
// gives it (loopN, nbdN, ublkbN); Other for any other.
enum class BlockDeviceKind : uint8_t { Other, Loop, Nbd, Ublk };

// One block device under a Linux volume, as sysfs and the device tell.
struct BlockDevice {
  BlockDeviceKind Kind = BlockDeviceKind::Other;
  uint64_t Number = 0;     // its device number
  bool Removable = false;  // its disk's "removable" is 1
  // A loop device's backing file, found by the device and inode number the
  // loop device answers (LOOP_GET_STATUS64), never by a path text alone:
  // whether it was found, and its owner and permission bits.
  bool BackingFound = false;
  uint32_t BackingUid = 0;
  uint32_t BackingMode = 0;
};

// What the system tells of the volume that holds an entry, in its own
// terms: Linux names a type by its magic number (statfs's f_type), macOS
// by a name (f_fstypename) with the mount's flags and owner.
struct VolumeFacts {
  std::string TypeName;  // macOS's f_fstypename; empty on Linux, whose statfs names none
  uint64_t Magic = 0;    // Linux's f_type; macOS's f_type, a number its kernel gives out at boot
  uint64_t Flags = 0;    // the mount's flags: macOS's f_flags (MNT_...), Linux's f_flags (ST_...)
  uint32_t Owner = 0;    // who mounted it: macOS's f_owner; 0 on Linux, which keeps no owner
  VolumeBacking Backing = VolumeBacking::Unknown;
  // Linux: every block device beneath the volume, its own first, then what
  // backs each (device mapper's slaves, a partition's disk, the volume of a
  // loop device's backing file); none for a volume without a device.
  // StackKnown: each was read to its end.
  std::vector<BlockDevice> Stack;
  bool StackKnown = false;
  // Linux: whether util-linux's record of the mounts it made
  // (/run/mount/utab) was read, none there counting as read, and whether it
  // says udisks made this mount for a user (uhelper=udisks2).
  bool MountRecordKnown = false;
  bool UdisksMount = false;
};
// The flags of macOS's f_flags that anything here reads.
constexpr uint64_t kMacosMountLocal = 0x00001000u;            // MNT_LOCAL
constexpr uint64_t kMacosMountIgnoreOwnership = 0x00200000u;  // MNT_IGNORE_OWNERSHIP

// What a directory listing says of an entry's type, where it says anything.
enum class EntryKind : uint8_t {
  Unknown,    // the listing does not tell: examine the entry
  Directory,
  Other,      // anything but a directory, a symbolic link included
  // A listing that examines each entry (macOS's getattrlistbulk) tells its
  // type as its record read it, with the device and the file id:
  File,       // a regular file or a FIFO, which opens without side effects
  Link,       // a symbolic link
  Special,    // a device or a socket, which the system cannot open without side effects
};

// A one-pass reader of the entries of a directory whose descriptor stays with
// the caller: destroying the stream never closes that descriptor.
class DirStream {
 public:
  virtual ~DirStream() = default;
  // The next entry: 0 with `name` set (valid until the next call), its
  // inode number (its file id) and its kind, and for the kinds a record
  // tells (File, Link, Special) the device it names in `dev`; 0 with
  // `name` null at the end, or an error number.
  virtual int Next(uint64_t* ino, std::string_view* name, EntryKind* kind, uint64_t* dev) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Which system this is and its fixed limits: constants, no call.
  virtual SystemConstants constants() const = 0;

  // openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, plus O_NOFOLLOW
  // when `nofollow`): a readable descriptor of a directory, never of
  // anything else.
  virtual int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) = 0;
  // Opens the entry `name` itself, a symbolic link included, without side
  // effects, and examines it through that descriptor. An entry marked
  // Unopenable is examined by name only and `fd` is -1.
  virtual int OpenEntry(int at, const std::string& name, int* fd, FileInfo* info) = 0;
  // Opens the entry `name` itself as OpenEntry does, without examining it:
  // for an entry a listing's record examined as one that opens without side
  // effects (EntryKind::File, Link), whose descriptor the caller examines
  // and compares with that record.
  virtual int OpenListed(int at, const std::string& name, int* fd) = 0;
  // fstat of an open descriptor.
  virtual int Fstat(int fd, FileInfo* info) = 0;
  // fstatat(at, name, AT_SYMLINK_NOFOLLOW): the entry itself.
  virtual int StatAt(int at, const std::string& name, FileInfo* info) = 0;
  // The text of the symbolic link open at `fd` (named `name` in `at`).
  virtual int ReadLink(int fd, int at, const std::string& name, std::string* target) = 0;
  // The facts of the volume that holds the entry open at `fd` (fstatfs,
  // and on Linux fstat for its device, then sysfs, the loop devices, the
  // mount table and util-linux's record of it): more than one system call.
  virtual int Volume(int fd, VolumeFacts* facts) = 0;
  // The access list of the entry open at `fd`, beyond its mode, entry by
  // entry as the system keeps it: empty where it has none or the system
  // keeps none (Linux, whose group bits show the mask of its access lists).
  // A call per entry and per flag on macOS.
  virtual int AccessList(int fd, std::vector<AccessEntry>* entries) = 0;
  // Fstat and AccessList of the entry open at `fd` at one instant, in one
  // call where the system has one (macOS's fstatx_np); fstat on Linux,
  // which keeps no such list.
  virtual int StatusAndAccessList(int fd, FileInfo* info, std::vector<AccessEntry>* entries) = 0;
  // mkdirat with `mode` before the process's file-creation mask.
  virtual int MkdirAt(int at, const std::string& name, uint32_t mode) = 0;
  // Who owns what this process creates (its effective user id), and its
  // file-creation mask.
  virtual void Creator(uint32_t* uid, uint32_t* mask) = 0;
  // Whether the directory open at `fd` holds nothing but "." and "..".
  virtual int IsEmptyDirectory(int fd, bool* empty) = 0;
  // The owner change of what `fd` is open on (a link itself, when opened by
  // OpenEntry on one).
  virtual int ChownFd(int fd, uint32_t uid, uint32_t gid) = 0;
  // Returns once no rename is under way in the directory open at `dir`:
  // reading a directory waits for a rename in it to finish, during which an
  // entry's link count and name need not agree.
  virtual int Settle(int dir) = 0;
  // The time in nanoseconds since the epoch, on the clock the file system
  // stamps status changes with (to within a second): a change made after
  // this call is stamped no earlier than one second before its answer.
  virtual uint64_t Now() = 0;
  // Returns after about `ns` nanoseconds on the clock of Now().
  virtual void Sleep(uint64_t ns) = 0;
  // How many names the directory open at `fd` has (its hard links): one
  // where the system has no directory hard links.
  virtual int DirectoryNames(int fd, uint64_t* names) = 0;
  // Arms a watch for changes of the link count of the file open at `fd`
  // (an entry OpenEntry opened): 0 with `*watch` set, or an error number.
  virtual int WatchLinks(int fd, int* watch) = 0;
  // 0 with `*changed` set when a link or unlink of the watched file has been
  // notified since the watch was armed (or the system lost track), as far as
  // the notifications delivered by the time of the call tell.
  virtual int LinksChanged(int watch, bool* changed) = 0;
  // Ends a watch; before the descriptor it was armed on is closed.
  virtual void Unwatch(int watch) = 0;
  // A stream over the directory open at `fd`. On failure `failed_op` names
  // the step that failed (PathOp::Fcntl or PathOp::Fdopendir where the
  // system's streams take a descriptor of their own); that duplicate
  // (fcntl) is not repeated on EINTR.
  virtual int OpenStream(int fd, std::unique_ptr<DirStream>* stream, PathOp* failed_op) = 0;
  // close, never repeated (an interrupted close may have closed `fd`); its
  // failure tells nothing the caller could act on.
  virtual void Close(int fd) = 0;
  // Closes the `n` descriptors of `fds` (which it may reorder), each as Close
  // would and none but those; where the system closes a range of numbers in
  // one call, each run of consecutive ones goes in one.
  virtual void CloseAll(int* fds, size_t n) = 0;

  // getpwnam_r with the caller's scratch buffer: 0 with `found` telling
  // whether the account exists (and `uid` when it does), ERANGE when the
  // buffer is too small, or another error number, EINTR included: an
  // interrupted lookup is not repeated, the database may have half-answered.
  virtual int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found,
                       uint32_t* uid) = 0;
};

// The system's own calls.
FileSystem& SystemFileSystem();

}  // namespace platform
