// The file-system and account calls beneath directory creation and the
// ownership walk, behind an interface so that the logic above it runs the same
// over the system and over a scripted substitute in tests.
//
// Every operation is one system call (or the nearest thing the system has) and
// answers 0 or the system's error number. Nothing here retries on EINTR: the
// callers decide which calls are repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// Stands for the working directory where a directory descriptor is expected,
// so that `at` calls with it resolve a path the way the path calls do.
constexpr int kAtCwd = -1000;

// The all-ones group argument of an owner change: leave the group unchanged.
constexpr uint32_t kKeepGroup = 0xFFFFFFFFu;

// What an examination tells about one entry.
struct FileInfo {
  bool IsDir = false;
  bool IsLink = false;
  uint64_t Dev = 0;  // device and inode number: which object it is
  uint64_t Ino = 0;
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

  // stat / lstat: what the path names, following a final link or not.
  virtual int Stat(const std::string& path, FileInfo* info) = 0;
  virtual int Lstat(const std::string& path, FileInfo* info) = 0;
  // mkdir with `mode` before the process's file-creation mask.
  virtual int Mkdir(const std::string& path, uint32_t mode) = 0;
  // chown, following links.
  virtual int Chown(const std::string& path, uint32_t uid, uint32_t gid) = 0;

  // openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC, plus O_NOFOLLOW
  // when `nofollow`): a descriptor of a directory, never of anything else.
  virtual int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) = 0;
  // fstat of an open descriptor.
  virtual int Fstat(int fd, FileInfo* info) = 0;
  // fstatat(at, name, AT_SYMLINK_NOFOLLOW): the entry itself.
  virtual int StatAt(int at, const std::string& name, FileInfo* info) = 0;
  // fchownat(at, name, uid, gid, AT_SYMLINK_NOFOLLOW): the entry itself.
  virtual int ChownAt(int at, const std::string& name, uint32_t uid, uint32_t gid) = 0;
  // A stream over the directory open at `fd`. On failure `failed_op` names
  // the step that failed ("fcntl" or "fdopendir" where the system's streams
  // take a descriptor of their own).
  virtual int OpenStream(int fd, std::unique_ptr<DirStream>* stream, std::string* failed_op) = 0;
  // close; its failure tells nothing the caller could act on.
  virtual void Close(int fd) = 0;

  // getpwnam_r with the caller's scratch buffer: 0 with `found` telling
  // whether the account exists (and `uid` when it does), ERANGE when the
  // buffer is too small, or another error number.
  virtual int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found,
                       uint32_t* uid) = 0;
};

// The system's own calls.
FileSystem& SystemFileSystem();

}  // namespace platform
