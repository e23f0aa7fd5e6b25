// Linux: one inotify instance per run. A watch is added on the file itself
// through its descriptor's /proc/self/fd entry, which leads to the open file
// (a path descriptor, a symbolic link's included) without a name lookup that
// could be re-pointed. link(2), unlink(2) and a rename(2) over a name each
// post IN_ATTRIB on the file once its count has changed.
#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include "platform/interrupted.h"
#include "platform/link_watch.h"

namespace platform {

namespace {

struct Watched {
  int wd;
  int users;  // the same file armed twice shares one watch descriptor
  bool changed;
};

struct Queue {
  int fd = -1;
  std::vector<Watched> armed;  // a handful at a time
};

Queue& TheQueue() {
  static Queue q;
  return q;
}

Watched* FindArmed(Queue& q, int wd) {
  for (Watched& w : q.armed) {
    if (w.wd == wd) return &w;
  }
  return nullptr;
}

// Reads every notification delivered so far. Watch descriptors are handed
// out in a cycle, never reused soon, so notifications of a watch that has
// ended (its IN_IGNORED among them) match nothing armed. A read stops only
// when the queue is empty or the next notification does not fit, so one
// that left room for the largest has emptied the queue.
int Drain(Queue& q) {
  alignas(struct inotify_event) char buf[4096];
  constexpr ssize_t kLargest = sizeof(struct inotify_event) + NAME_MAX + 1;
  for (;;) {
    const ssize_t n = Repeated(::read, q.fd, buf, sizeof buf);
    if (n < 0) return errno == EAGAIN ? 0 : errno;
    for (ssize_t off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
      if (e->mask & IN_Q_OVERFLOW) {
        for (Watched& w : q.armed) w.changed = true;
      } else if (Watched* w = FindArmed(q, e->wd)) {
        w->changed = true;  // IN_ATTRIB, or IN_IGNORED / IN_UNMOUNT
      }
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
    if (n <= static_cast<ssize_t>(sizeof buf) - kLargest) return 0;
  }
}

}  // namespace

int SystemWatchLinks(int fd, int* watch) {
  Queue& q = TheQueue();
  if (q.fd < 0) {
    q.fd = Repeated(::inotify_init1, IN_NONBLOCK | IN_CLOEXEC);
    if (q.fd < 0) return errno;
  }
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int wd = Repeated(::inotify_add_watch, q.fd, path, IN_ATTRIB);
  if (wd < 0) return errno;
  if (Watched* w = FindArmed(q, wd)) {
    w->users++;
  } else {
    q.armed.push_back(Watched{wd, 1, false});
  }
  *watch = wd;
  return 0;
}

int SystemLinksChanged(int watch, bool* changed) {
  Queue& q = TheQueue();
  if (int err = Drain(q)) return err;
  Watched* w = FindArmed(q, watch);
  *changed = w == nullptr || w->changed;
  return 0;
}

void SystemUnwatch(int watch) {
  Queue& q = TheQueue();
  for (size_t i = 0; i < q.armed.size(); ++i) {
    if (q.armed[i].wd != watch) continue;
    if (--q.armed[i].users == 0) {
      Repeated(::inotify_rm_watch, q.fd, watch);
      q.armed.erase(q.armed.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return;
  }
}

}  // namespace platform
