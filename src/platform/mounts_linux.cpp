// Linux: the mount table of this process and statvfs figures.
#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/mounts.h"
#include "platform/interrupted.h"
#include "platform/mountinfo.h"

namespace platform {

namespace {

// The whole of a /proc file, whose reported size is 0.
int ReadProcFile(const char* path, std::string* text) {
  int fd = RepeatIfInterrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return errno;
  char buf[65536];
  while (true) {
    ssize_t n = RepeatIfInterrupted([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

class LinuxDisks : public Disks {
 public:
  // mountinfo rather than the mounts file: it keeps the mount's own flags
  // apart from the file system's options, so a file system's option that
  // happens to be spelled like a mount flag is not taken for one.
  int ListPartitions(std::vector<PartitionEntry>* entries) override {
    std::string text;
    if (int err = ReadProcFile("/proc/self/mountinfo", &text)) return err;
    *entries = ParseMountinfo(text);
    return 0;
  }

  int PathUsage(const std::string& path, UsageFigures* usage) override {
    if (path.find('\0') != std::string::npos) return EINVAL;
    struct statvfs figures;
    if (RepeatIfInterrupted([&] { return ::statvfs(path.c_str(), &figures); }) != 0) return errno;
    // The figures df -B1 reports: fragments are the unit of f_blocks and f_bavail.
    usage->Total = static_cast<uint64_t>(figures.f_blocks) * static_cast<uint64_t>(figures.f_frsize);
    usage->Free = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_frsize);
    return 0;
  }
};

}  // namespace

Disks& SystemDisks() {
  static LinuxDisks disks;
  return disks;
}

}  // namespace platform
