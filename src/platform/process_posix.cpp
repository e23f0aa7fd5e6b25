// Process-level calls shared by Linux and macOS.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/interrupted.h"
#include "platform/process.h"

namespace platform {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RepeatIfInterrupted([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      // A caller may hand over a non-blocking descriptor and read it late:
      // wait until it takes more. A reader that went away shows as POLLERR
      // or POLLHUP, and the next write then fails for good.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      struct pollfd p = {fd, POLLOUT, 0};
      if (RepeatIfInterrupted([&] { return ::poll(&p, 1, -1); }) < 0) return false;
      continue;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

// For root, setuid sets all three ids on both systems; for anyone else it
// sets only the effective one, which it already is. Not repeated: no signal
// interrupts it.
int AdoptEffectiveUserId() { return ::setuid(::geteuid()) == 0 ? 0 : errno; }

void IgnoreTerminalStops() {
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(sig, SIG_IGN);
}

void Exit(int status) { ::exit(status); }

}  // namespace platform
