// Repeating a system call that was interrupted by a signal before it did
// anything, for the calls that are safe to repeat with the same arguments.
#pragma once

#include <cerrno>

template <typename Call>
int retryOnEintr(Call call) {
  int err;
  do {
    err = call();
  } while (err == EINTR);
  return err;
}
