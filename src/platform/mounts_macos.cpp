// macOS: the BSD calls for mounted file systems, over the record layout in
// statfs_record.h. The SDK's statfs and getfsstat are the 64-bit-inode forms:
// on x86_64 they are statfs$INODE64 and getfsstat$INODE64, which fill the
// same 2168-byte record as statfs64 and getfsstat64 (deprecated there), and
// on arm64 they are the only forms there are.
#include <errno.h>
#include <sys/mount.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/mounts.h"
#include "platform/statfs_record.h"

namespace platform {

namespace {

// The decoding reads the record by byte offset on every system, so each
// number it uses is tied here to the SDK's own declarations: a layout or a
// flag it does not expect fails the build instead of reading other bytes.
using Record = struct statfs;

static_assert(sizeof(Record) == kStatfsRecordSize, "not the 64-bit-inode statfs record");
static_assert(offsetof(Record, f_bsize) == kStatfsBsizeOffset, "f_bsize");
static_assert(offsetof(Record, f_blocks) == kStatfsBlocksOffset, "f_blocks");
static_assert(offsetof(Record, f_bavail) == kStatfsBavailOffset, "f_bavail");
static_assert(offsetof(Record, f_flags) == kStatfsFlagsOffset, "f_flags");
static_assert(offsetof(Record, f_fstypename) == kStatfsFstypenameOffset, "f_fstypename");
static_assert(offsetof(Record, f_mntonname) == kStatfsMntonnameOffset, "f_mntonname");
static_assert(offsetof(Record, f_mntfromname) == kStatfsMntfromnameOffset, "f_mntfromname");
static_assert(std::is_same<decltype(Record::f_bsize), uint32_t>::value, "f_bsize is read as 32 bits");
static_assert(std::is_same<decltype(Record::f_blocks), uint64_t>::value, "f_blocks is read as 64 bits");
static_assert(std::is_same<decltype(Record::f_bavail), uint64_t>::value, "f_bavail is read as 64 bits");
static_assert(std::is_same<decltype(Record::f_flags), uint32_t>::value, "f_flags is read as 32 bits");
static_assert(sizeof(Record::f_fstypename) == kStatfsFstypenameSize, "f_fstypename");
static_assert(sizeof(Record::f_mntonname) == kStatfsPathSize, "f_mntonname");
static_assert(sizeof(Record::f_mntfromname) == kStatfsPathSize, "f_mntfromname");

static_assert(MNT_RDONLY == kMntRdonly, "MNT_RDONLY");
static_assert(MNT_SYNCHRONOUS == kMntSynchronous, "MNT_SYNCHRONOUS");
static_assert(MNT_NOEXEC == kMntNoexec, "MNT_NOEXEC");
static_assert(MNT_NOSUID == kMntNosuid, "MNT_NOSUID");
static_assert(MNT_NODEV == kMntNodev, "MNT_NODEV");
static_assert(MNT_UNION == kMntUnion, "MNT_UNION");
static_assert(MNT_ASYNC == kMntAsync, "MNT_ASYNC");
static_assert(MNT_DONTBROWSE == kMntDontbrowse, "MNT_DONTBROWSE");
static_assert(MNT_AUTOMOUNTED == kMntAutomounted, "MNT_AUTOMOUNTED");
static_assert(MNT_JOURNALED == kMntJournaled, "MNT_JOURNALED");
static_assert(MNT_MULTILABEL == kMntMultilabel, "MNT_MULTILABEL");
static_assert(MNT_NOATIME == kMntNoatime, "MNT_NOATIME");
static_assert(MNT_WAIT == kMntWait, "MNT_WAIT");

// The buffers are plain bytes, a whole number of records long; the system
// fills them, and the decoding reads them by offset.
class SystemStatfsCalls : public StatfsCalls {
 public:
  int Getfsstat(void* buf, int bufsize, int flags, int* count) override {
    int n = ::getfsstat(static_cast<Record*>(buf), bufsize, flags);
    if (n < 0) return errno;
    *count = n;
    return 0;
  }
  int Statfs(const char* path, void* record) override {
    return ::statfs(path, static_cast<Record*>(record)) == 0 ? 0 : errno;
  }
};

}  // namespace

Disks& SystemDisks() {
  static SystemStatfsCalls calls;
  static StatfsDisks disks(calls);
  return disks;
}

}  // namespace platform
