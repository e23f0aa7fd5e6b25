// Directory reading on macOS: the C library's stream over a duplicate of the
// caller's descriptor, because closing a stream closes the descriptor it was
// made from and the caller's must stay open.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef __APPLE__
#include "platform/macos_on_linux.h"
#endif
#include "platform/dirstream.h"
#include "platform/interrupted.h"

namespace platform {
namespace {

class LibcStream : public DirStream {
 public:
  explicit LibcStream(DIR* dir) : dir_(dir) {}
  ~LibcStream() override { ::closedir(dir_); }

  int Next(uint64_t* ino, std::string_view* name, EntryKind* kind) override {
    struct dirent* entry = nullptr;
    if (int err = RepeatIfInterruptedError([&] {
          errno = 0;
          entry = ::readdir(dir_);
          return entry == nullptr ? errno : 0;
        })) {
      return err;
    }
    if (entry == nullptr) {
      *name = std::string_view();
      return 0;
    }
    *ino = static_cast<uint64_t>(entry->d_ino);
    *kind = entry->d_type == DT_UNKNOWN ? EntryKind::Unknown
            : entry->d_type == DT_DIR   ? EntryKind::Directory
                                        : EntryKind::Other;
    *name = std::string_view(entry->d_name, std::strlen(entry->d_name));
    return 0;
  }

 private:
  DIR* dir_;
};

}  // namespace

int OpenSystemDirStream(int fd, std::unique_ptr<DirStream>* stream, PathOp* failed_op) {
  // F_DUPFD_CLOEXEC is not repeated on EINTR; fdopendir is.
  int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (second < 0) {
    *failed_op = PathOp::Fcntl;
    return errno;
  }
  DIR* dir = nullptr;
  int err = RepeatIfInterruptedError([&] {
    dir = ::fdopendir(second);
    return dir == nullptr ? errno : 0;
  });
  if (dir == nullptr) {
    ::close(second);
    *failed_op = PathOp::Fdopendir;
    return err;
  }
  *stream = std::make_unique<LibcStream>(dir);
  return 0;
}

}  // namespace platform
