#ifdef __linux__

#include "interrupting_kernel.h"

#include "file_calls_filter.h"

#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <future>
#include <set>
#include <thread>
#include <utility>

namespace {

// The filter: each handed-over call goes to the listener, any other is made.
int InstallFilter() {
  std::vector<struct sock_filter> prog = FileCallsFilter(true);
  struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
  // It holds for this thread only.
  return InstallFileCallsFilter(&fprog);
}

using Key = std::array<uint64_t, 7>;  // the number and the arguments it takes, then zeros

std::string KeyText(const Key& k) {
  std::string s = std::to_string(k[0]) + "(";
  for (size_t i = 1; i <= ArgumentsOf(static_cast<long>(k[0])); ++i) s += (i > 1 ? ", " : "") + std::to_string(k[i]);
  return s + ")";
}

}  // namespace

namespace {

// Runs `call` on a thread of its own under the filter and answers each call
// handed over with what `interrupt` decides for it (true: EINTR, without
// making it; false: made), asked only while `call` runs.
std::string Supervise(const std::function<int()>& call,
                      const std::function<bool(const Key&, const struct seccomp_notif&)>& interrupt, int* answer) {
  std::atomic<bool> armed{false};
  std::promise<int> listener_made;
  std::future<int> listener_future = listener_made.get_future();
  // The filter is the worker's alone (a filter holds for the thread that
  // installs it and those it starts), and ends with it.
  std::thread worker([&] {
    const int listener = InstallFilter();
    listener_made.set_value(listener < 0 ? -errno : listener);
    if (listener < 0) return;
    armed = true;
    *answer = call();
    armed = false;
  });
  const int listener = listener_future.get();
  if (listener < 0) {
    worker.join();
    return std::string("seccomp: ") + strerror(-listener);
  }
  std::string error;
  for (;;) {
    struct pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      error = std::string("poll: ") + strerror(errno);
      break;
    }
    if (!(p.revents & POLLIN)) break;  // POLLHUP: the worker has ended
    struct seccomp_notif req;
    memset(&req, 0, sizeof req);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;  // gone meanwhile
    Key k = {static_cast<uint64_t>(req.data.nr)};
    for (size_t i = 0; i < ArgumentsOf(req.data.nr); ++i) k[i + 1] = req.data.args[i];
    struct seccomp_notif_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    if (armed && interrupt(k, req)) {
      resp.error = -EINTR;
    } else {
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  }
  worker.join();
  ::close(listener);
  return error;
}

}  // namespace

Interrupted RunInterrupted(const std::function<int()>& call) {
  Interrupted result;
  std::set<Key> seen;
  std::set<Key> waiting;  // interrupted, not made again yet
  result.setup_error = Supervise(
      call,
      [&](const Key& k, const struct seccomp_notif&) {
        if (seen.insert(k).second) {
          result.interrupted++;
          waiting.insert(k);
          return true;
        }
        waiting.erase(k);
        return false;
      },
      &result.answer);
  for (const Key& k : waiting) result.not_repeated.push_back(KeyText(k));
  return result;
}

std::string RunBetweenCalls(const std::function<int()>& call, const std::function<void(long nr)>& before,
                            int* answer) {
  return Supervise(
      call,
      [&](const Key& k, const struct seccomp_notif&) {
        before(static_cast<long>(k[0]));
        return false;
      },
      answer);
}

std::string RunWatchingCalls(const std::function<int()>& call,
                             const std::function<void(pid_t thread, long nr, const uint64_t args[6])>& before,
                             int* answer) {
  return Supervise(
      call,
      [&](const Key&, const struct seccomp_notif& req) {
        uint64_t args[6];
        for (int i = 0; i < 6; ++i) args[i] = req.data.args[i];
        before(static_cast<pid_t>(req.pid), req.data.nr, args);
        return false;
      },
      answer);
}

#endif
