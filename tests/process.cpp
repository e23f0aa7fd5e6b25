#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

const char* FsopsBinary() { return FSOPS_BINARY; }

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
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    if (!options.stdout_path.empty()) {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
    } else if (options.stdout_broken_pipe) {
      dup2(broken[1], 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(options.stderr_broken_pipe ? broken[1] : err_pipe[1], 2);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    if (options.nofile >= 0) {
      struct rlimit limit;
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.nofile);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
    }
    // Only -1 means "keep": macOS's nobody is uid and gid -2 as an int.
    if (options.gid != -1) {
      if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(options.gid)) != 0) _exit(126);
    }
    if (options.uid != -1 && setuid(static_cast<uid_t>(options.uid)) != 0) _exit(126);
    std::vector<char*> cargv;
    if (!options.empty_argv) {
      for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
      if (!options.argv0.empty()) cargv[0] = const_cast<char*>(options.argv0.c_str());
    }
    cargv.push_back(nullptr);
    execv(argv[0].c_str(), cargv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (broken[1] >= 0) close(broken[1]);
  struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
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
  std::vector<std::string> argv{FsopsBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, options);
}
