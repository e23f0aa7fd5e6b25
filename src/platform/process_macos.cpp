// macOS: the process's policy for dataless files.
#include <errno.h>
#include <sys/resource.h>

#ifndef __APPLE__
#include "platform/macos_on_linux.h"
#endif
#include "platform/process.h"

namespace platform {

void NeverMaterializeDatalessFiles() {
  // 10.13 and 10.14 have no such policy and answer EINVAL; they have no
  // dataless files either. No other answer is expected, and none would
  // change what the run may do.
  (void)::setiopolicy_np(IOPOL_TYPE_VFS_MATERIALIZE_DATALESS_FILES, IOPOL_SCOPE_PROCESS,
                         IOPOL_MATERIALIZE_DATALESS_FILES_OFF);
}

}  // namespace platform
