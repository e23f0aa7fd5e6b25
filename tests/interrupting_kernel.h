// A kernel that interrupts: a call runs on a thread of its own under a
// seccomp filter that hands each of that thread's file-system system calls
// to the test first. The first of each distinct call (its number and
// arguments) is answered EINTR without being made; when the same call comes
// again it is made. So a call that repeats what was interrupted succeeds as
// if nothing had happened, and one that does not is seen. The same filter
// lets a test act between two system calls. Linux only.
#pragma once

#ifdef __linux__

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Interrupted {
  std::string setup_error;  // why the filter could not be set up, or empty
  int answer = -1;          // what the call answered
  size_t interrupted = 0;   // system calls answered EINTR
  // The interrupted calls that never came again, as "NUMBER(ARG, ...)".
  std::vector<std::string> not_repeated;
};

// Runs `call` with its file-system system calls (opens, examinations, link
// reads, directory reads, creations, owner changes, notification calls;
// never close or fcntl) interrupted once each.
Interrupted RunInterrupted(const std::function<int()>& call);

// Runs `call` the same way, but makes each of those system calls once
// `before` has run with its number (__NR_...): a test's way to change the
// tree between two system calls of one operation. Sets `*answer` to what
// `call` answered; answers why the filter could not be set up, or empty.
std::string RunBetweenCalls(const std::function<int()>& call, const std::function<void(long nr)>& before,
                            int* answer);

// The same with the whole call: the thread that made it (for reading its
// arguments, stopped_run.h), its number and its six argument registers.
std::string RunWatchingCalls(const std::function<int()>& call,
                             const std::function<void(pid_t thread, long nr, const uint64_t args[6])>& before,
                             int* answer);

#endif
