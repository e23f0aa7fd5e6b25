#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "system_calls.h"

#ifdef __linux__
#include <sys/socket.h>

#include "file_calls_filter.h"
#endif

const char* FsopsBinary() { return FSOPS_BINARY; }

namespace {

// Ends a forked child whose set-up failed, with the reason on its standard
// error. Between fork and exec only async-signal-safe calls may be made (the
// test may have other threads), so the text is put together by hand.
[[noreturn]] void ChildFails(const char* step, const char* what, int status) {
  const int err = errno;
  char number[16];
  size_t start = sizeof number;
  number[--start] = '\0';
  int rest = err;
  do {
    number[--start] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest > 0 && start > 0);
  const char* parts[] = {"test child: cannot ", step, " ", what, ": errno ", number + start,
                         " (", ErrnoName(err), ")\n"};
  for (const char* part : parts) {
    if (write(2, part, strlen(part)) < 0) break;
  }
  _exit(status);
}

// Copies `from` to the new file `to` with mode 0755; 0 or the error number.
int CopyExecutable(const char* from, const std::string& to) {
  int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_CLOEXEC: a child forked meanwhile must not hold the copy open for
  // writing, or executing it would fail with ETXTBSY.
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  int err = out < 0 ? errno : 0;
  char buf[65536];
  while (err == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    for (ssize_t done = 0; err == 0 && done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno != EINTR) err = errno;
      if (w > 0) done += w;
    }
  }
  if (err == 0 && fchmod(out, 0755) != 0) err = errno;
  if (out >= 0 && close(out) != 0 && err == 0) err = errno;
  close(in);
  return err;
}

class ReachableCopy {
 public:
  ReachableCopy() {
    char dir[] = "/tmp/fsops-bin-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      std::fprintf(stderr, "cannot make a directory for a copy of %s: %s\n", FsopsBinary(), std::strerror(errno));
      return;
    }
    dir_ = dir;
    const std::string path = dir_ + "/fsops";
    int err = chmod(dir, 0755) == 0 ? CopyExecutable(FsopsBinary(), path) : errno;
    if (err != 0) {
      std::fprintf(stderr, "cannot copy %s to %s: %s\n", FsopsBinary(), path.c_str(), std::strerror(err));
      return;
    }
    path_ = path;
  }
  ~ReachableCopy() {
    if (dir_.empty()) return;
    unlink((dir_ + "/fsops").c_str());
    rmdir(dir_.c_str());
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

#ifdef __linux__
// A message of one byte that carries one descriptor.
struct FdMessage {
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  struct iovec iov = {&byte, 1};
  struct msghdr msg = {};
  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// In the child, last before the exec: installs the filter and sends its
// listener to the parent over `socket`. Async-signal-safe calls only.
void InstallFilterAndSend(struct sock_fprog* prog, int socket) {
  const int listener = InstallFileCallsFilter(prog);
  if (listener < 0) ChildFails("install", "the seccomp filter", 126);
  FdMessage m;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &listener, sizeof listener);
  if (sendmsg(socket, &m.msg, 0) != 1) ChildFails("send", "the seccomp listener", 126);
  close(listener);
  close(socket);
}

// In the parent: the listener the child sent, or -1 when it ended first.
int ReceiveListener(int socket) {
  FdMessage m;
  ssize_t n;
  while ((n = recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  struct cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int listener = -1;
  memcpy(&listener, CMSG_DATA(c), sizeof listener);
  return listener;
}
#endif

}  // namespace

const std::string& ReachableFsopsBinary() {
  static const ReachableCopy copy;
  return copy.path();
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  int broken[2] = {-1, -1};
  // The read end closes before the child exists, so its first write fails.
  if ((options.stdout_broken_pipe || options.stderr_broken_pipe) &&
      (pipe(broken) != 0 || close(broken[0]) != 0)) {
    return result;
  }
  if (options.nonblocking_read_delay_ms >= 0 &&
      (fcntl(out_pipe[1], F_SETFL, O_NONBLOCK) != 0 || fcntl(err_pipe[1], F_SETFL, O_NONBLOCK) != 0)) {
    return result;
  }
  // Made before the fork: a test's other threads may hold the allocator's
  // lock at that moment, and the child would wait for it for ever.
  std::vector<char*> cargv;
  if (!options.empty_argv) {
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    if (!options.argv0.empty()) cargv[0] = const_cast<char*>(options.argv0.c_str());
  }
  cargv.push_back(nullptr);
  int listener_socket[2] = {-1, -1};
#ifdef __linux__
  std::vector<struct sock_filter> filter;
  struct sock_fprog prog = {};
  if (options.on_call) {
    filter = FileCallsFilter(false);
    prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, listener_socket) != 0) return result;
  }
#else
  if (options.on_call) return result;
#endif
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // Standard error first, so that every later step can report to it.
    dup2(options.stderr_broken_pipe ? broken[1] : err_pipe[1], 2);
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ChildFails("open", options.stdout_path.c_str(), 126);
      dup2(fd, 1);
    } else if (options.stdout_broken_pipe) {
      dup2(broken[1], 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Only the three standard descriptors reach the tool, whatever the test
    // runner left open, so that a descriptor limit means the same everywhere.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != listener_socket[1]) close(fd);
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) ChildFails("change to", options.cwd.c_str(), 126);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (options.nofile >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.nofile);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildFails("set", "RLIMIT_NOFILE", 126);
    }
    const std::pair<int, long> limits[] = {{RLIMIT_STACK, options.stack_bytes},
                                           {RLIMIT_AS, options.address_space_bytes}};
    for (const auto& [resource, bytes] : limits) {
      if (bytes < 0) continue;
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(bytes);
      if (setrlimit(resource, &limit) != 0) ChildFails("set", resource == RLIMIT_STACK ? "RLIMIT_STACK" : "RLIMIT_AS", 126);
    }
    // Only -1 means "keep": macOS's nobody is uid and gid -2 as an int.
    if (options.gid != -1) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0) {
        ChildFails("set", "the group", 126);
      }
    }
    if (options.uid != -1 && setuid(static_cast<uid_t>(options.uid)) != 0) ChildFails("set", "the user", 126);
#ifdef __linux__
    if (options.real_uid != -1 && setresuid(static_cast<uid_t>(options.real_uid), static_cast<uid_t>(-1),
                                            static_cast<uid_t>(-1)) != 0) {
      ChildFails("set", "the real user", 126);
    }
    if (listener_socket[1] >= 0) InstallFilterAndSend(&prog, listener_socket[1]);
#else
    if (options.real_uid != -1) ChildFails("set", "the real user (Linux only)", 126);
#endif
    execv(argv[0].c_str(), cargv.data());
    ChildFails("execute", argv[0].c_str(), 127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (broken[1] >= 0) close(broken[1]);
  int listener = -1;
#ifdef __linux__
  if (listener_socket[0] >= 0) {
    close(listener_socket[1]);
    listener = ReceiveListener(listener_socket[0]);
    close(listener_socket[0]);
  }
#endif
  if (options.nonblocking_read_delay_ms > 0) {
    struct timespec delay = {options.nonblocking_read_delay_ms / 1000, options.nonblocking_read_delay_ms % 1000 * 1000000L};
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }
  // The listener, while the program runs: it hangs up when the program
  // (and with it the filter) ends.
  struct pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {listener, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].fd >= 0 && (fds[2].revents & POLLIN)) {
      options.on_call(fds[2].fd);
    } else if (fds[2].fd >= 0 && fds[2].revents != 0) {
      close(fds[2].fd);
      fds[2].fd = -1;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ProcessResult RunFsops(const std::vector<std::string>& args, const ProcessOptions& options) {
  // Another account may not reach the build tree.
  std::vector<std::string> argv{options.uid >= 0 ? ReachableFsopsBinary() : std::string(FsopsBinary())};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}
