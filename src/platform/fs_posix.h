// The operations that POSIX gives one form on both systems, as a base that
// each system's file system (fs_linux.cpp, fs_macos.cpp) completes with the
// operations whose form is its own, an entry's examination among them.
// Nothing here calls into a system's part: this is built only on POSIX and
// on the units that hold a concern of their own (dirstream.h, link_watch.h).
// Included by the one system file of a build, so defined here whole; on
// macOS the plain stat names are the 64-bit-inode forms.
//
// Every system call that a signal can interrupt before it did anything is
// made again here, in the operation that makes it (platform/interrupted.h);
// close and getpwnam_r are not (fs.h).
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dirstream.h"
#include "platform/fs.h"
#include "platform/interrupted.h"
#include "platform/link_watch.h"

namespace platform {

// The descriptor an `at` call takes for `fd`: kAtCwd is the system's own
// stand-in for the working directory.
inline int AtFd(int fd) { return fd == kAtCwd ? AT_FDCWD : fd; }

class PosixFileSystem : public FileSystem {
 public:

  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0);
    const int opened = Repeated(::openat, AtFd(at), name.c_str(), flags);
    if (opened < 0) return errno;
    *fd = opened;
    return 0;
  }

  int MkdirAt(int at, const std::string& name, uint32_t mode) override {
    return Repeated(::mkdirat, AtFd(at), name.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  void Creator(uint32_t* uid, uint32_t* mask) override {
    *uid = static_cast<uint32_t>(::geteuid());
    // The mask can only be read by setting it; one thread runs, so putting
    // it back at once leaves nothing that could have used the other value.
    const mode_t old = ::umask(077);
    ::umask(old);
    *mask = static_cast<uint32_t>(old);
  }

  int IsEmptyDirectory(int fd, bool* empty) override {
    // A readable descriptor of its own: `fd` may be a path descriptor.
    const int readable = Repeated(::openat, fd, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (readable < 0) return errno;
    std::unique_ptr<DirStream> stream;
    PathOp unused = PathOp::Fdopendir;
    int err = OpenSystemDirStream(readable, &stream, &unused);
    *empty = true;
    while (err == 0 && *empty) {
      uint64_t ino = 0;
      std::string_view name;
      EntryKind kind = EntryKind::Unknown;
      uint64_t dev = 0;
      err = stream->Next(&ino, &name, &kind, &dev);
      if (err != 0 || name.data() == nullptr) break;
      *empty = name == "." || name == "..";
    }
    stream.reset();  // before the descriptor it reads
    ::close(readable);
    return err;
  }

  uint64_t Now() override {
    struct timespec t;
    if (::clock_gettime(CLOCK_REALTIME, &t) != 0) return 0;  // no time: nothing counts as old
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
  }

  void Sleep(uint64_t ns) override {
    // An interrupted sleep ends early and is not made again: the caller
    // reads the clock and decides.
    struct timespec t = {static_cast<time_t>(ns / 1000000000u), static_cast<long>(ns % 1000000000u)};
    ::nanosleep(&t, nullptr);
  }

  int WatchLinks(int fd, int* watch) override { return SystemWatchLinks(fd, watch); }
  int LinksChanged(int watch, bool* changed) override { return SystemLinksChanged(watch, changed); }
  void Unwatch(int watch) override { SystemUnwatch(watch); }

  int OpenStream(int fd, std::unique_ptr<DirStream>* stream, PathOp* failed_op) override {
    return OpenSystemDirStream(fd, stream, failed_op);
  }

  // Not repeated: an interrupted close may have closed the descriptor, and
  // another call may have been given its number since.
  void Close(int fd) override { ::close(fd); }
  // One close each: macOS has no call that closes a range.
  void CloseAll(int* fds, size_t n) override {
    for (size_t i = 0; i < n; ++i) ::close(fds[i]);
  }

  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found, uint32_t* uid) override {
    // Not repeated on EINTR: the database may have half-answered.
    struct passwd record;
    struct passwd* answer = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &record, buffer, size, &answer);
    if (rc != 0) return rc;
    *found = answer != nullptr;
    if (answer) *uid = static_cast<uint32_t>(answer->pw_uid);
    return 0;
  }
};

}  // namespace platform
