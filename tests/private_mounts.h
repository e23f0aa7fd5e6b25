// Work that mounts, done in a child with a mount namespace of its own, so
// that the machine sees none of its mounts, with a record of what it found
// sent back over a pipe. Linux only.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <type_traits>

// Forks; the child makes a mount namespace whose mounts are its own and
// calls `work(&record)` there, starting from `*record`, and sends the record
// back. Answers whether the child could run `work` and answered; `*record`
// is what it answered, or as it was.
template <typename Record, typename Work>
bool InPrivateMounts(Record* record, Work work) {
  static_assert(std::is_trivially_copyable<Record>::value, "the record crosses a pipe");
  int pipefd[2];
  if (pipe(pipefd) != 0) return false;
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    Record found = *record;
    const bool own = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    if (own) work(&found);
    const bool sent = own && write(pipefd[1], &found, sizeof found) == static_cast<ssize_t>(sizeof found);
    _exit(sent ? 0 : 1);
  }
  close(pipefd[1]);
  Record found = *record;
  const bool got = child > 0 && read(pipefd[0], &found, sizeof found) == static_cast<ssize_t>(sizeof found);
  close(pipefd[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  if (got) *record = found;
  return got;
}
