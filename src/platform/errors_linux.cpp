// Error-number texts from glibc, which says plainly when it has none.
#include <string.h>

#include "platform/errors.h"

namespace platform {

std::string ErrorDescription(int err) {
  const char* text = ::strerrordesc_np(err);
  return text ? text : "";
}

}  // namespace platform
