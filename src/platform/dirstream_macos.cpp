// Directory reading on macOS: getattrlistbulk straight on the caller's
// descriptor, a buffer of records at a time, each telling an entry's name,
// type, device and file id: the listing examines each entry, so that no
// examination by name has to follow it before the open (EntryKind::File,
// Link, Special). No second descriptor and no stream of the C library are
// needed; the descriptor's offset moves with the reading, as a stream's
// would.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/attr.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#ifndef __APPLE__
#include "platform/macos_on_linux.h"
#endif
#include "platform/dirstream.h"
#include "platform/interrupted.h"

namespace platform {
namespace {

// The object types of a record (fsobj_type_t: enum vtype of sys/vnode.h,
// which not every SDK carries).
constexpr uint32_t kRegular = 1, kDirectory = 2, kBlockDevice = 3, kCharDevice = 4, kSymlink = 5, kSocket = 6,
                   kFifo = 7;

EntryKind KindOf(uint32_t type) {
  switch (type) {
    case kDirectory: return EntryKind::Directory;
    case kRegular:
    case kFifo: return EntryKind::File;
    case kSymlink: return EntryKind::Link;
    case kBlockDevice:
    case kCharDevice:
    case kSocket: return EntryKind::Special;
    default: return EntryKind::Unknown;
  }
}

// Read out of the buffer rather than cast: it is plain bytes to the
// compiler, and a record's fields are aligned to 4 bytes only.
template <typename T>
T At(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

class BulkStream : public DirStream {
 public:
  // Left uninitialised: the kernel fills what it reports.
  explicit BulkStream(int fd) : fd_(fd), buf_(new char[kSize]) {
    std::memset(&wanted_, 0, sizeof wanted_);
    wanted_.bitmapcount = ATTR_BIT_MAP_COUNT;
    wanted_.commonattr = kAsked;
  }

  int Next(uint64_t* ino, std::string_view* name, EntryKind* kind, uint64_t* dev) override {
    if (left_ == 0) {
      const int n = Repeated(::getattrlistbulk, fd_, static_cast<void*>(&wanted_), static_cast<void*>(buf_.get()),
                             kSize, uint64_t{0});
      if (n < 0) return errno;
      if (n == 0) {
        *name = std::string_view();
        return 0;
      }
      left_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    --left_;
    // One record: its length, the attributes it holds, then those in the
    // order of their bits, the name's text after them.
    const char* record = buf_.get() + pos_;
    const uint32_t length = At<uint32_t>(record);
    pos_ += length;
    const attribute_set_t returned = At<attribute_set_t>(record + sizeof length);
    const char* field = record + sizeof length + sizeof returned;
    uint32_t error = 0;
    if (returned.commonattr & ATTR_CMN_ERROR) {
      error = At<uint32_t>(field);
      field += sizeof error;
    }
    *name = std::string_view();
    if (returned.commonattr & ATTR_CMN_NAME) {
      const attrreference_t ref = At<attrreference_t>(field);
      const char* text = field + ref.attr_dataoffset;
      // The length counts the terminating NUL.
      *name = std::string_view(text, ref.attr_length > 0 ? ::strnlen(text, ref.attr_length) : 0);
      field += sizeof ref;
    }
    uint64_t device = 0, id = 0;
    uint32_t type = 0;
    const bool has_dev = (returned.commonattr & ATTR_CMN_DEVID) != 0;
    if (has_dev) {
      // macOS's dev_t, 32 bits, widened as Describe widens st_dev.
      device = static_cast<uint64_t>(At<int32_t>(field));
      field += sizeof(int32_t);
    }
    const bool has_type = (returned.commonattr & ATTR_CMN_OBJTYPE) != 0;
    if (has_type) {
      type = At<uint32_t>(field);
      field += sizeof type;
    }
    const bool has_id = (returned.commonattr & ATTR_CMN_FILEID) != 0;
    if (has_id) id = At<uint64_t>(field);
    // Without a name nothing is listed; without the rest, or with an error
    // of its own, the record tells nothing and the entry is examined.
    if (name->data() == nullptr) return EIO;
    *ino = has_id ? id : 1;
    *kind = error == 0 && has_dev && has_type && has_id ? KindOf(type) : EntryKind::Unknown;
    *dev = device;
    return 0;
  }

 private:
  static constexpr attrgroup_t kAsked =
      ATTR_CMN_RETURNED_ATTRS | ATTR_CMN_ERROR | ATTR_CMN_NAME | ATTR_CMN_DEVID | ATTR_CMN_OBJTYPE | ATTR_CMN_FILEID;
  static constexpr size_t kSize = 32768;
  int fd_;
  struct attrlist wanted_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t left_ = 0;  // records of the buffer not yet handed out
};

}  // namespace

int OpenSystemDirStream(int fd, std::unique_ptr<DirStream>* stream, PathOp*) {
  *stream = std::make_unique<BulkStream>(fd);
  return 0;
}

}  // namespace platform
