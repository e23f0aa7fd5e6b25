// Error-number texts from libSystem, which answers EINVAL for numbers it does
// not know (and writes "Unknown error: N" into the buffer).
#include <string.h>

#include "platform/platform.h"

namespace platform {

std::string ErrorDescription(int err) {
  char buf[256];
  if (::strerror_r(err, buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace platform
