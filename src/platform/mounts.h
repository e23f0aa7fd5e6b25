// The mounted file systems and their figures, as plain records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// What the disk commands ask of the system, behind an interface so that their
// logic runs the same over the system's answers and over a substitute. Each
// operation answers 0 or the system's error number.
class Disks {
 public:
  virtual ~Disks() = default;

  // Every mounted file system, in the order the system lists them, in place
  // of what `entries` held.
  virtual int ListPartitions(std::vector<PartitionEntry>* entries) = 0;

  // The figures of the file system holding `path`, which goes to the system
  // unchanged (relative paths resolve against the working directory). A path
  // holding a NUL byte fails with EINVAL before any system call.
  virtual int PathUsage(const std::string& path, UsageFigures* usage) = 0;
};

// The system's own.
Disks& SystemDisks();

}  // namespace platform
