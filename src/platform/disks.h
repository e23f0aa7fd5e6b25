// The mounted file systems and their figures, as plain records.
//
// The disk commands see only the two operations below, through DiskCalls, so
// their logic runs the same over the system's answers and over a substitute.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/failure.h"

namespace platform {

// One mounted file system.
struct PartitionEntry {
  std::string Device;      // what is mounted: a device path or a source name
  std::string Mountpoint;  // the directory it is mounted on
  std::string Fstype;      // the file-system type's name
  std::string Opts;        // "ro" or "rw", then ",word" per option set
};

// The capacity of one file system, in bytes. Free is what an unprivileged
// user may still use, not every free block.
struct UsageFigures {
  uint64_t Total = 0;
  uint64_t Free = 0;
};

// Every mounted file system, in the order the system lists them. `all` is
// accepted for the caller's sake; the listing does not depend on it.
Fallible<std::vector<PartitionEntry>> listPartitions(bool all);

// The figures of the file system holding `path`, which goes to the system
// unchanged (relative paths resolve against the working directory). A path
// holding a NUL byte fails with EINVAL before any system call; every other
// failure carries the system's error number.
Fallible<UsageFigures> pathUsage(const std::string& path);

// The two operations as values, so the command logic can take a substitute.
struct DiskCalls {
  std::function<Fallible<std::vector<PartitionEntry>>(bool all)> listPartitions;
  std::function<Fallible<UsageFigures>(const std::string& path)> pathUsage;
};

// listPartitions and pathUsage above.
DiskCalls SystemDiskCalls();

}  // namespace platform
