// macOS: the BSD calls for mounted file systems, over the record layout in
// statfs_record.h. The two functions take the 64-bit-inode record whatever
// the build's default layout, so they are declared here over raw bytes.
#include "platform/disks.h"
#include "platform/statfs_record.h"

extern "C" {
int getfsstat64(void* buf, int bufsize, int flags);
int statfs64(const char* path, void* buf);
}

namespace platform {

namespace {

StatfsCalls systemCalls() {
  StatfsCalls calls;
  calls.getfsstat = [](void* buf, int bufsize, int flags) { return ::getfsstat64(buf, bufsize, flags); };
  calls.statfs = [](const char* path, void* record) { return ::statfs64(path, record); };
  return calls;
}

}  // namespace

Fallible<std::vector<PartitionEntry>> listPartitions(bool /*all*/) {
  return ListStatfsPartitions(systemCalls());
}

Fallible<UsageFigures> pathUsage(const std::string& path) { return StatfsPathUsage(systemCalls(), path); }

}  // namespace platform
