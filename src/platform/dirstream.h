// The system-specific way of reading a directory through a descriptor that
// stays open for the caller's later `at` calls; used by the POSIX file system.
#pragma once

#include <memory>
#include <string>

#include "platform/fs.h"

namespace platform {

int OpenSystemDirStream(int fd, std::unique_ptr<DirStream>* stream, PathOp* failed_op);

}  // namespace platform
