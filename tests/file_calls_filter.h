// The seccomp filter the tests put between a program and the kernel: each
// of the file-system calls below is handed to a listener, which decides
// what happens to it; every other call is made. Linux only.
#pragma once

#ifdef __linux__

#include <linux/filter.h>

#include <cstddef>
#include <vector>

// The calls handed over: every way the platform opens, examines, reads,
// creates and changes an entry, and its notification calls. Never close or
// fcntl, which the platform does not repeat, nor what a program needs to
// run (memory, locks, writes).
struct HandedOverCall {
  long nr;
  size_t args;       // the arguments it takes; the registers beyond hold whatever was left there
  const char* name;  // as a test shows it
  int path_arg;      // the argument that holds its path text, -1 for none
  int fd_arg;        // the one that holds the descriptor it acts on or from, -1 for none told
};
const std::vector<HandedOverCall>& HandedOverCalls();

// The entry of call `nr`, or null for a call not handed over.
const HandedOverCall* HandedOverCallOf(long nr);

// The arguments call `nr` takes, 6 for one not handed over.
size_t ArgumentsOf(long nr);

// The filter's program: each handed-over call goes to the listener, any
// other is made. `with_read` hands over read(2) too.
std::vector<struct sock_filter> FileCallsFilter(bool with_read);

// Installs `prog` on the calling thread (and what it starts or executes)
// with a new listener: the listener's descriptor, or -1 with errno set.
// Only async-signal-safe calls, so that a forked child may make it.
int InstallFileCallsFilter(const struct sock_fprog* prog);

#endif
