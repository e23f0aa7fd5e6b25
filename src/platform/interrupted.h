// Repeating a call that a signal interrupted before it did anything: the one
// place that says which answer means "interrupted" and that such a call is
// made again. Only calls that are safe to repeat with the same arguments go
// through here; the callers choose them.
#pragma once

#include <cerrno>

namespace platform {

// `call` answers 0 or an error number, as the FileSystem calls do; it is
// made again for as long as that number is EINTR.
template <typename Call>
int RepeatIfInterruptedError(Call call) {
  int err;
  do {
    err = call();
  } while (err == EINTR);
  return err;
}

// `call` answers a negative number with errno set when it fails, as the
// system calls do; it is made again for as long as that errno is EINTR.
template <typename Call>
auto RepeatIfInterrupted(Call call) -> decltype(call()) {
  decltype(call()) result;
  RepeatIfInterruptedError([&] {
    result = call();
    return result < 0 ? errno : 0;
  });
  return result;
}

}  // namespace platform
