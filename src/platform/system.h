// Everything the commands reach the machine through. main makes one over the
// system's own calls and hands it to the registry; a test hands a command
// substitutes instead, so that every command runs in-process over either.
#pragma once

#include "platform/mounts.h"
#include "platform/fs.h"

namespace platform {

struct System {
  FileSystem& Files;
  Disks& Mounts;
};

}  // namespace platform
