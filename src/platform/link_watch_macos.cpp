// macOS: one kqueue per run, with a vnode filter on the entry's own open
// descriptor (an event-only open would need the name again). The system
// posts NOTE_LINK on the file for a link or an unlink of one of its names,
// and NOTE_DELETE for the removal of a name; a filter is dropped with its
// descriptor, so a watch is keyed by the descriptor and ends before it closes.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/interrupted.h"
#include "platform/link_watch.h"

namespace platform {

namespace {

constexpr unsigned kNotes = NOTE_LINK | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE;

struct Watched {
  int fd;
  bool changed;
};

struct Queue {
  int kq = -1;
  std::vector<Watched> armed;
};

Queue& TheQueue() {
  static Queue q;
  return q;
}

Watched* FindArmed(Queue& q, int fd) {
  for (Watched& w : q.armed) {
    if (w.fd == fd) return &w;
  }
  return nullptr;
}

int Drain(Queue& q) {
  struct kevent got[16];
  const struct timespec now = {0, 0};
  for (;;) {
    const int n = Repeated(::kevent, q.kq, nullptr, 0, got, 16, &now);
    if (n < 0) return errno;
    for (int i = 0; i < n; ++i) {
      Watched* w = FindArmed(q, static_cast<int>(got[i].ident));
      if (w && ((got[i].flags & EV_ERROR) || (got[i].fflags & kNotes))) w->changed = true;
    }
    if (n < 16) return 0;
  }
}

int Change(Queue& q, int fd, unsigned short flags) {
  struct kevent ev;
  EV_SET(&ev, static_cast<uintptr_t>(fd), EVFILT_VNODE, flags, kNotes, 0, nullptr);
  return Repeated(::kevent, q.kq, &ev, 1, nullptr, 0, nullptr) < 0 ? errno : 0;
}

}  // namespace

int SystemWatchLinks(int fd, int* watch) {
  Queue& q = TheQueue();
  if (q.kq < 0) {
    q.kq = Repeated(::kqueue);
    if (q.kq < 0) return errno;
    ::fcntl(q.kq, F_SETFD, FD_CLOEXEC);
  }
  if (int err = Change(q, fd, EV_ADD | EV_CLEAR)) return err;
  if (Watched* w = FindArmed(q, fd)) {
    w->changed = false;
  } else {
    q.armed.push_back(Watched{fd, false});
  }
  *watch = fd;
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
    if (q.armed[i].fd != watch) continue;
    Change(q, watch, EV_DELETE);
    q.armed.erase(q.armed.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

}  // namespace platform
