// Error-number texts from libSystem, which answers EINVAL for numbers it does
// not know (and writes "Unknown error: N" into the buffer).
#include <errno.h>
#include <string.h>

#include "platform/errors.h"

// The documents carry error numbers as the system gives them, and the tests
// that run on macOS as well expect these ones by value.
static_assert(EPERM == 1, "EPERM");
static_assert(ENOENT == 2, "ENOENT");
static_assert(EIO == 5, "EIO");
static_assert(EACCES == 13, "EACCES");
static_assert(ENOTDIR == 20, "ENOTDIR");
static_assert(ENAMETOOLONG == 63, "ENAMETOOLONG");

namespace platform {

std::string ErrorDescription(int err) {
  char buf[256];
  if (::strerror_r(err, buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace platform
