// Process-level calls shared by Linux and macOS.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/interrupted.h"
#include "platform/platform.h"

namespace platform {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RepeatIfInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

void Exit(int status) { ::exit(status); }

}  // namespace platform
