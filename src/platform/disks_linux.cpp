// Linux: the mount table of this process and statvfs figures.
#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/disks.h"
#include "platform/interrupted.h"
#include "platform/mountinfo.h"

namespace platform {

namespace {

// The whole of a /proc file, whose reported size is 0.
Fallible<std::string> readProcFile(const char* path) {
  int fd = RepeatIfInterrupted([&] { return ::open(path, O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Failure::Errno(errno);
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = RepeatIfInterrupted([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Failure::Errno(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// mountinfo rather than the mounts file: it keeps the mount's own flags apart
// from the file system's options, so a file system's option that happens to
// be spelled like a mount flag is not taken for one.
Fallible<std::vector<PartitionEntry>> listPartitions(bool /*all*/) {
  Fallible<std::string> text = readProcFile("/proc/self/mountinfo");
  if (!text.ok()) return text.failure();
  return ParseMountinfo(*text);
}

Fallible<UsageFigures> pathUsage(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Failure::Errno(EINVAL);
  struct statvfs figures;
  if (RepeatIfInterrupted([&] { return ::statvfs(path.c_str(), &figures); }) != 0) {
    return Failure::Errno(errno);
  }
  // The figures df -B1 reports: fragments are the unit of f_blocks and f_bavail.
  UsageFigures usage;
  usage.Total = static_cast<uint64_t>(figures.f_blocks) * static_cast<uint64_t>(figures.f_frsize);
  usage.Free = static_cast<uint64_t>(figures.f_bavail) * static_cast<uint64_t>(figures.f_frsize);
  return usage;
}

}  // namespace platform
