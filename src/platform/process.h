// The process-level system calls the tool needs: writing to a descriptor,
// the process's policy for evicted files, and ending the process. The error texts, the file-system and the disk calls
// have units of their own beside this one.
#pragma once

#include <string_view>

namespace platform {

constexpr int kStdout = 1;
constexpr int kStderr = 2;

// Writes all of `data` to `fd`, retrying short writes and EINTR, and waiting
// for a non-blocking descriptor that is full to take more. Returns false when
// the system refuses (a closed pipe, a full device).
bool WriteAll(int fd, std::string_view data);

// Makes a write to a pipe nobody reads fail with EPIPE instead of ending the
// process, so that the failure can be reported by the exit status.
void IgnoreBrokenPipe();

// Keeps every file the process touches where it is: on macOS 10.15 and
// later a file evicted to a cloud provider ("dataless") is not downloaded
// by an access, which then fails (EDEADLK) instead of waiting. Called before
// any name is looked up, as a parent's setting is inherited.
void NeverMaterializeDatalessFiles();

// Makes the real and saved user ids the effective one: started as root for
// an account (effective id 0, real id the account's), the account could
// otherwise signal the run, stop it at any instant or cut it halfway. An
// unprivileged run keeps its ids. Answers 0 or the system's error number.
int AdoptEffectiveUserId();

// Ignores the terminal's stop signals (SIGTSTP, SIGTTIN, SIGTTOU), which
// reach a run started from a terminal whatever its user ids.
void IgnoreTerminalStops();

// Ends the process at once with `status`.
[[noreturn]] void Exit(int status);

}  // namespace platform
