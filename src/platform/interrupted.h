// Repeating a call that a signal interrupted before it did anything: the one
// place that says which answer means "interrupted" and that such a call is
// made again. The platform's own implementations make each system call that
// is safe to repeat with the same arguments through here; nothing above the
// platform repeats a call.
#pragma once

#include <cerrno>

namespace platform {

// `call` answers 0 or an error number; it is made again for as long as that
// number is EINTR.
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

// The system call `call` with `args`, made again for as long as it fails
// with EINTR: `Repeated(::fstat, fd, &st)`.
template <typename Call, typename... Args>
auto Repeated(Call call, Args... args) -> decltype(call(args...)) {
  return RepeatIfInterrupted([&] { return call(args...); });
}

}  // namespace platform
