#ifdef __linux__

#include "stopped_run.h"

#include "file_calls_filter.h"
#include "interrupting_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/seccomp.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

namespace {

// The text at `address` in the tool's memory, up to its terminating zero.
bool ReadText(pid_t pid, uint64_t address, std::string* text) {
  char buf[PATH_MAX + 1];
  struct iovec local = {buf, sizeof buf - 1};
  struct iovec remote = {reinterpret_cast<void*>(address), sizeof buf - 1};
  // A text that ends before an unmapped page is read in part, which is enough.
  const ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  *text = buf;
  return true;
}

// What `path` leads to, examined without its times: a read of a change
// time makes the entry's next change stamped finer than the clock's tick
// (multigrain timestamps), so examining it the plain way would change the
// stamps the tool compares. Two entries changed by one rename keep equal
// change times only as long as nobody asked for them.
bool ExamineWithoutTimes(const std::string& path, struct stat* st) {
  struct statx sx;
  const unsigned mask = STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_UID | STATX_GID | STATX_INO | STATX_SIZE;
  if (statx(AT_FDCWD, path.c_str(), 0, mask, &sx) != 0) return false;
  *st = {};
  st->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st->st_ino = static_cast<ino_t>(sx.stx_ino);
  st->st_mode = static_cast<mode_t>(sx.stx_mode);
  st->st_nlink = static_cast<nlink_t>(sx.stx_nlink);
  st->st_uid = static_cast<uid_t>(sx.stx_uid);
  st->st_gid = static_cast<gid_t>(sx.stx_gid);
  st->st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st->st_size = static_cast<off_t>(sx.stx_size);
  return true;
}

std::string LinkText(const std::string& path) {
  char buf[PATH_MAX + 1];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

// What the tool's call is: its number, its path text and its descriptor.
ToolCall DescribeCall(pid_t pid, long nr, const uint64_t args[6]) {
  ToolCall call;
  call.thread = pid;
  call.nr = nr;
  for (int i = 0; i < 6; ++i) call.args[i] = args[i];
  const HandedOverCall* shape = HandedOverCallOf(call.nr);
  if (shape == nullptr) return call;
  if (shape->path_arg >= 0) ReadText(pid, call.args[shape->path_arg], &call.name);
  const std::string proc = "/proc/" + std::to_string(pid);
  if (shape->fd_arg >= 0) {
    const int fd = static_cast<int>(call.args[shape->fd_arg]);
    const std::string link = fd == AT_FDCWD ? proc + "/cwd" : proc + "/fd/" + std::to_string(fd);
    call.at = LinkText(link);
    call.has_object = ExamineWithoutTimes(link, &call.object);
  } else if (shape->path_arg >= 0) {
    call.at = LinkText(proc + "/cwd");
  }
  return call;
}

std::string ToolCall::Path() const {
  if (!name.empty() && name[0] == '/') return name;
  if (name.empty()) return at;
  return at == "/" ? "/" + name : at + "/" + name;
}

std::string ToolCall::Text() const {
  const HandedOverCall* shape = HandedOverCallOf(nr);
  const std::string call = shape ? shape->name : std::to_string(nr);
  return call + "(" + Path() + ")";
}

namespace {

CallMatch Of(std::initializer_list<long> calls, const std::string& path) {
  std::vector<long> kept(calls);
  return [kept, path](const ToolCall& c) {
    bool kind = false;
    for (long k : kept) kind = kind || k == c.nr;
    return kind && c.Path() == path;
  };
}

}  // namespace

CallMatch OpenOf(const std::string& path) {
#ifdef __NR_open
  return Of({__NR_openat, __NR_open}, path);
#else
  return Of({__NR_openat}, path);
#endif
}

CallMatch ExaminationOf(const std::string& path) {
#ifdef __NR_stat
  return Of({__NR_newfstatat, __NR_statx, __NR_fstat, __NR_stat, __NR_lstat}, path);
#else
  return Of({__NR_newfstatat, __NR_statx, __NR_fstat}, path);
#endif
}

CallMatch OwnerChangeOf(const std::string& path) {
#ifdef __NR_chown
  return Of({__NR_fchownat, __NR_fchown, __NR_chown, __NR_lchown}, path);
#else
  return Of({__NR_fchownat, __NR_fchown}, path);
#endif
}

CallMatch ListingOf(const std::string& path) { return Of({__NR_getdents64}, path); }

CallMatch CreationOf(const std::string& path) {
#ifdef __NR_mkdir
  return Of({__NR_mkdirat, __NR_mkdir}, path);
#else
  return Of({__NR_mkdirat}, path);
#endif
}

CallMatch LinkReadOf(const std::string& path) {
#ifdef __NR_readlink
  return Of({__NR_readlinkat, __NR_readlink}, path);
#else
  return Of({__NR_readlinkat}, path);
#endif
}

CallMatch AnyCallOn(const std::string& path) {
  return [path](const ToolCall& c) { return HandedOverCallOf(c.nr) != nullptr && c.Path() == path; };
}

CallMatch AnyCall() {
  return [](const ToolCall&) { return true; };
}

std::string StoppedRun::Log() const {
  std::string text;
  for (size_t i = 0; i < reached.size(); ++i) {
    if (reached[i] == 0) text += "stop " + std::to_string(i) + " not reached\n";
  }
  for (const std::string& m : failed_moves) text += "move failed: " + m + "\n";
  if (!setup_error.empty()) text += "set-up: " + setup_error + "\n";
  // The last calls are where a stop was missed.
  const size_t shown = 300;
  const size_t from = calls.size() > shown ? calls.size() - shown : 0;
  text += std::to_string(calls.size()) + " calls" + (from > 0 ? ", the last " + std::to_string(shown) : "") + ":\n";
  for (size_t i = from; i < calls.size(); ++i) text += "  " + calls[i] + "\n";
  return text;
}

bool StoppedRun::AllReached() const {
  if (!setup_error.empty() || !failed_moves.empty()) return false;
  for (int r : reached) {
    if (r != 1) return false;
  }
  return true;
}

namespace {

// The stops of one run, taken in turn as the calls come.
class StopSequence {
 public:
  StopSequence(const std::vector<CallStop>& stops, StoppedRun* run) : stops_(stops), run_(run) {
    run_->reached.assign(stops.size(), 0);
  }

  // Called with each call while it waits; makes the move of the stop it
  // matches.
  void At(const ToolCall& call) {
    run_->calls.push_back(call.Text());
    if (next_ >= stops_.size() || !stops_[next_].at(call)) return;
    const CallStop& stop = stops_[next_];
    if (skipped_ < stop.skip) {
      ++skipped_;
      return;
    }
    const bool made = !stop.move || stop.move();
    run_->calls.back() += "  <- " + stop.what + (made ? "" : " (the move failed)");
    if (made) {
      run_->reached[next_] = 1;
    } else {
      run_->failed_moves.push_back(stop.what);
    }
    ++next_;
    skipped_ = 0;
  }

 private:
  const std::vector<CallStop>& stops_;
  StoppedRun* run_;
  size_t next_ = 0;  // the stop looked for
  int skipped_ = 0;
};

}  // namespace

StoppedRun RunFsopsStopped(const std::vector<std::string>& args, const std::vector<CallStop>& stops,
                           const ProcessOptions& options) {
  StoppedRun run;
  StopSequence sequence(stops, &run);
  bool served = false;
  ProcessOptions o = options;
  o.on_call = [&](int listener) {
    served = true;
    struct seccomp_notif req;
    memset(&req, 0, sizeof req);
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) return;  // the tool ended meanwhile
    uint64_t call_args[6];
    for (int i = 0; i < 6; ++i) call_args[i] = req.data.args[i];
    const ToolCall call = DescribeCall(static_cast<pid_t>(req.pid), req.data.nr, call_args);
    // What was read belongs to this call only while it still waits.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &req.id) == 0) sequence.At(call);
    struct seccomp_notif_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.id = req.id;
    resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
  };
  run.result = RunFsops(args, o);
  // The loader opens its libraries under the filter too, so a run that was
  // filtered was served at least once.
  if (!served) run.setup_error = "no call reached the listener: " + run.result.err;
  return run;
}

StoppedRun RunStoppedInProcess(const std::function<int()>& call, const std::vector<CallStop>& stops, int* answer) {
  StoppedRun run;
  StopSequence sequence(stops, &run);
  run.setup_error = RunWatchingCalls(
      call, [&](pid_t thread, long nr, const uint64_t args[6]) { sequence.At(DescribeCall(thread, nr, args)); },
      answer);
  return run;
}

std::vector<std::string> QuietCalls(const std::vector<std::string>& args, const ProcessOptions& options) {
  return RunFsopsStopped(args, {}, options).calls;
}

CallMatch CallNamed(const std::string& text) {
  return [text](const ToolCall& c) { return c.Text() == text; };
}

int OccurrenceOf(const std::vector<std::string>& calls, size_t index) {
  int n = 0;
  for (size_t i = 0; i < index && i < calls.size(); ++i) n += calls[i] == calls[index] ? 1 : 0;
  return n;
}

bool AsAccount(uid_t uid, gid_t gid, const std::function<bool()>& move) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    _exit(move() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#endif
