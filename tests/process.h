// Runs the built fsops binary as a child process and collects what it wrote,
// for tests of what a caller sees.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct ProcessOptions {
  std::string cwd;                 // working directory; empty: inherited
  int uid = -1;                    // setuid/setgid to this account first; -1: keep
                                   // (RunFsops then runs ReachableFsopsBinary())
  int gid = -1;
  // Linux: the real user id only, the effective and saved ids kept (root's),
  // as a setuid starter leaves them; -1: keep.
  int real_uid = -1;
  int umask = -1;                  // file-creation mask; -1: inherited
  bool empty_argv = false;         // start with no arguments at all
  std::string stdout_path;         // redirect standard output to this file
  std::string argv0;               // program path as the child sees it; empty: the real path
  bool stdout_broken_pipe = false; // standard output is a pipe nobody reads
  bool stderr_broken_pipe = false; // the same for standard error
  long nofile = -1;                // RLIMIT_NOFILE (soft and hard) in the child; -1: inherited
  long stack_bytes = -1;           // RLIMIT_STACK (soft and hard) in the child; -1: inherited
  long address_space_bytes = -1;   // RLIMIT_AS (soft and hard) in the child; -1: inherited
  // Standard output and error are non-blocking pipes that are first read
  // this many milliseconds after the start; -1: blocking, read at once.
  int nonblocking_read_delay_ms = -1;
  // Linux: the program starts under the tests' seccomp filter
  // (file_calls_filter.h), installed last before the exec, and `on_call` is
  // handed its listener each time a call waits there, while the output is
  // read (stopped_run.h); empty: no filter.
  std::function<void(int listener)> on_call;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs FSOPS_BINARY with `args` (program path first is added).
ProcessResult RunFsops(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Runs any program (argv[0] is the path) with the same options. A step of
// the child's set-up that fails (the working directory, the account, the
// exec itself) writes its reason to the child's standard error and ends it
// with status 126, or 127 for the exec.
ProcessResult RunProgram(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The path of the binary under test.
const char* FsopsBinary();

// A copy of the binary under test that every account can run: the build tree
// may lie below a directory other accounts cannot search (a clone in /root).
// Made on first use in a directory of its own under /tmp and removed when the
// test process exits; empty, with the reason on standard error, when it
// cannot be made.
const std::string& ReachableFsopsBinary();
