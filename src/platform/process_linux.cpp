// Linux: no file is ever fetched on access, so there is no policy to set.
#include "platform/process.h"

namespace platform {

void NeverMaterializeDatalessFiles() {}

}  // namespace platform
