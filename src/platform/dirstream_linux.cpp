// Directory reading on Linux: getdents64 straight on the caller's descriptor,
// so no second descriptor and no stream object of the C library are needed.
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/dirstream.h"
#include "platform/interrupted.h"

namespace platform {
namespace {

EntryKind KindOf(unsigned char type) {
  if (type == DT_UNKNOWN) return EntryKind::Unknown;
  return type == DT_DIR ? EntryKind::Directory : EntryKind::Other;
}

class GetdentsStream : public DirStream {
 public:
  // Left uninitialised: the kernel fills what it reports.
  explicit GetdentsStream(int fd) : fd_(fd), buf_(new char[kSize]) {}

  int Next(uint64_t* ino, std::string_view* name, EntryKind* kind, uint64_t*) override {
    if (pos_ >= len_) {
      const ssize_t n = Repeated(::getdents64, fd_, buf_.get(), kSize);
      if (n < 0) return errno;
      if (n == 0) {
        *name = std::string_view();
        return 0;
      }
      len_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    // Copied out rather than cast: the buffer is plain bytes to the compiler.
    struct dirent64 entry;
    std::memcpy(&entry, buf_.get() + pos_, offsetof(struct dirent64, d_name));
    const char* entry_name = buf_.get() + pos_ + offsetof(struct dirent64, d_name);
    pos_ += entry.d_reclen;
    *ino = static_cast<uint64_t>(entry.d_ino);
    *kind = KindOf(entry.d_type);
    *name = std::string_view(entry_name, std::strlen(entry_name));
    return 0;
  }

 private:
  static constexpr size_t kSize = 32768;
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

int OpenSystemDirStream(int fd, std::unique_ptr<DirStream>* stream, PathOp*) {
  *stream = std::make_unique<GetdentsStream>(fd);
  return 0;
}

}  // namespace platform
