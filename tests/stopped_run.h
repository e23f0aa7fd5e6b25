// Runs the built binary stopped at named system calls: a test's way to make
// the account's move at the very call that opens a window, however fast or
// loaded the machine is. The tool runs under a seccomp filter that hands
// each of its file-system calls (file_calls_filter.h) to the test before
// the call is made; where a stop matches, the test makes its move while the
// tool waits, then lets the call go on as the tool made it. Linux only.
//
//   StoppedRun run = RunFsopsStopped(args, {{"at the open of t/b", OpenOf(b), [&] { return Swap(b); }}});
//   EXPECT_EQ(run.reached, std::vector<int>{1}) << run.Log();
#pragma once

#ifdef __linux__

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "process.h"

// One system call of the tool as it waits at the filter.
struct ToolCall {
  pid_t thread = 0;  // the tool's thread that made it (its process, for a single thread)
  long nr = -1;
  uint64_t args[6] = {};
  std::string name;  // the path text the call takes, as the tool passed it; empty for none
  // What its descriptor argument (the directory of a name, or the entry
  // itself; the working directory for AT_FDCWD or a plain path call) names
  // now, read from /proc; empty for none.
  std::string at;
  struct stat object = {};  // what that descriptor is, examined through /proc (its times left out)
  bool has_object = false;

  // The path the call acts on: its name when absolute, the name below `at`
  // when relative, `at` itself for a call on a descriptor (an empty name
  // with AT_EMPTY_PATH included).
  std::string Path() const;
  // "openat(/x/t/b)": what the call is, for messages.
  std::string Text() const;
};

using CallMatch = std::function<bool(const ToolCall&)>;

// The calls a stop is usually keyed on, by the path each acts on.
CallMatch OpenOf(const std::string& path);          // openat by name
CallMatch ExaminationOf(const std::string& path);   // fstatat/statx by name, fstat of a descriptor
CallMatch OwnerChangeOf(const std::string& path);   // fchownat or fchown
CallMatch ListingOf(const std::string& path);       // getdents64 of a directory's descriptor
CallMatch CreationOf(const std::string& path);      // mkdirat
CallMatch LinkReadOf(const std::string& path);      // readlinkat
CallMatch AnyCallOn(const std::string& path);       // any call handed over that acts on it
CallMatch AnyCall();                                // the next call, whatever it is

struct CallStop {
  std::string what;     // for messages: "the open of t/b"
  CallMatch at;         // where the tool stops
  // The move, made while the tool waits before making the call; false when
  // it could not be made (the run then counts it unreached and says why).
  std::function<bool()> move;
  int skip = 0;  // matching calls let through before this one stops
};

struct StoppedRun {
  std::string setup_error;  // why the run could not be stopped, or empty
  ProcessResult result;     // what the binary wrote (a run in process leaves it empty)
  // For each stop, in order: 1 when its move was made at its call, 0 when
  // its call never came (or its move failed). A stop is looked for only
  // once the stop before it was reached.
  std::vector<int> reached;
  std::vector<std::string> failed_moves;  // the stops whose move answered false
  std::vector<std::string> calls;         // every call handed over, as Text(), in order

  // The calls, one a line, and the stops not reached: what a failing
  // assertion shows.
  std::string Log() const;
  // Every stop was reached and every move was made.
  bool AllReached() const;
};

// Runs the binary with `args` (as RunFsops does), stopping at `stops` in
// turn.
StoppedRun RunFsopsStopped(const std::vector<std::string>& args, const std::vector<CallStop>& stops,
                           const ProcessOptions& options = {});

// Runs `call` in this process, on a thread of its own, with its
// file-system calls stopped the same way (interrupting_kernel.h); the
// result's document is left empty, `*answer` is what `call` answered.
StoppedRun RunStoppedInProcess(const std::function<int()>& call, const std::vector<CallStop>& stops, int* answer);

// The calls a run of `args` makes when nothing stops it, as Text(): the
// list a test walks to stop at each of them in turn.
std::vector<std::string> QuietCalls(const std::vector<std::string>& args, const ProcessOptions& options = {});

// The calls whose Text() is `text`: an entry of QuietCalls found again in
// a later run; the stop's `skip` says which of them, when the same text
// comes more than once (OccurrenceOf).
CallMatch CallNamed(const std::string& text);

// How many entries of `calls` before `index` have the same text as it.
int OccurrenceOf(const std::vector<std::string>& calls, size_t index);

// What a call that waits at the filter is, read from the process `pid`
// (the thread that made it): for a listener of the test's own.
ToolCall DescribeCall(pid_t pid, long nr, const uint64_t args[6]);

// Makes `move` as the account `uid`/`gid`, in a child of the test: what the
// account may do, and nothing more. True when the move answered true. The
// test must hold no other thread that may hold a lock the child needs.
bool AsAccount(uid_t uid, gid_t gid, const std::function<bool()>& move);

#endif
