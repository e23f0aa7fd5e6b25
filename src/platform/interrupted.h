// Repeating a system call that a signal interrupted before it did anything.
#pragma once

#include <cerrno>

namespace platform {

// `call` answers a negative number with errno set when it fails, as the
// system calls do; it is made again for as long as that errno is EINTR.
template <typename Call>
auto RepeatIfInterrupted(Call call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace platform
