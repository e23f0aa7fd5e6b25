// The file-system and account calls beneath directory creation and the
// ownership walk, behind an interface so that the logic above it runs the same
// over the system and over a scripted substitute in tests.
//
// Every operation is one system call (or the nearest thing the system has) and
// answers 0 or the system's error number. A system call that a signal
// interrupted is made again inside the operation (platform/interrupted.h),
// so that no operation answers EINTR unless it says so below (OpenStream,
// Close, GetPwnam); the callers never repeat one. Nothing here resolves a
// path through a symbolic link either: every call names one entry relative
// to an open directory, so that the caller decides which links it trusts.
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
// it: whom it names, whether it allows or denies, and which rights.
struct AccessEntry {
  enum Principal : uint8_t { kUser, kGroup, kUnknown };  // unknown: no user or group the system can name
  Principal Who = kUnknown;
  uint32_t Id = 0;  // the user or group id
  bool Allow = false;
  uint32_t Rights = 0;  // AccessRight bits
};
enum AccessRight : uint32_t {
  kAddFile = 1u << 0,          // of a directory: make or move in a file
  kAddSubdirectory = 1u << 1,  // of a directory: make or move in a directory
  kDeleteChild = 1u << 2,      // of a directory: remove or move out any entry
  kDelete = 1u << 3,           // of the entry itself: remove or move it out
  kWriteSecurity = 1u << 4,    // change the mode and the access list
  kTakeOwnership = 1u << 5,    // make oneself the owner
};

// What a directory listing says of an entry's type, where it says anything.
enum class EntryKind : uint8_t {
  Unknown,    // the listing does not tell: examine the entry
  Directory,
  Other,      // anything but a directory, a symbolic link included
};

// A one-pass reader of the entries of a directory whose descriptor stays with
// the caller: destroying the stream never closes that descriptor.
class DirStream {
 public:
  virtual ~DirStream() = default;
  // The next entry: 0 with `name` set (valid until the next call) and its
  // kind, 0 with `name` null at the end, or an error number.
  virtual int Next(uint64_t* ino, std::string_view* name, EntryKind* kind) = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The size, terminating NUL included, beyond which the system refuses a
  // path text: a path of PathMax() bytes or more fails with ENAMETOOLONG.
  virtual size_t PathMax() const = 0;
  // The most symbolic links the system follows in resolving one path; one
  // more fails with ELOOP.
  virtual size_t MaxLinks() const = 0;

  // openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, plus O_NOFOLLOW
  // when `nofollow`): a readable descriptor of a directory, never of
  // anything else.
  virtual int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) = 0;
  // Opens the entry `name` itself, a symbolic link included, without side
  // effects, and examines it through that descriptor. An entry marked
  // Unopenable is examined by name only and `fd` is -1.
  virtual int OpenEntry(int at, const std::string& name, int* fd, FileInfo* info) = 0;
  // fstat of an open descriptor.
  virtual int Fstat(int fd, FileInfo* info) = 0;
  // fstatat(at, name, AT_SYMLINK_NOFOLLOW): the entry itself.
  virtual int StatAt(int at, const std::string& name, FileInfo* info) = 0;
  // The text of the symbolic link open at `fd` (named `name` in `at`).
  virtual int ReadLink(int fd, int at, const std::string& name, std::string* target) = 0;
  // Whether the entry open at `fd` lies on a file system whose entries stand
  // for open descriptors and the kernel's objects rather than for files of
  // their own (proc on Linux, devfs on macOS, which holds /dev/fd).
  virtual int OnDescriptorFileSystem(int fd, bool* answer) = 0;
  // Whether the volume holding `fd` is one known to be local and to enforce
  // ownership itself (an allow-list of file-system types), so that only
  // those a directory's mode and access list name may add, remove or
  // rename names in it, and a file's link count is the kernel's own.
  virtual int EnforcesOwnership(int fd, bool* answer) = 0;
  // Whether an entry's own access list may let somebody take its name out
  // of a directory that principal may not write (XNU's delete right), so
  // that who may remove a name depends on the entry as well as on its
  // directory.
  virtual bool EntriesGrantTheirRemoval() const = 0;
  // The access list of the entry open at `fd`, beyond its mode: empty where
  // it has none or the system keeps none (Linux, whose group bits show the
  // mask of its access lists).
  virtual int AccessList(int fd, std::vector<AccessEntry>* entries) = 0;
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
  // How finely the volume holding `fd` stamps status change times, in
  // nanoseconds: two changes within that span may leave the same time.
  virtual int ChangeTimeGranularity(int fd, uint64_t* ns) = 0;
  // Whether a link or unlink of a watched file is notified before its
  // directory can be read again (FileSystem::Settle), so that a watch armed
  // before a count was read sees every change after it whatever the change
  // times tell.
  virtual bool LinkWatchOrdered() const = 0;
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
