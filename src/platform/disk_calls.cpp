/*
 * Wraps the two free functions in capture-free lambdas, so the DiskCalls carries no state.
 */
#include "platform/disks.h"

namespace platform {

DiskCalls SystemDiskCalls() {
  DiskCalls calls;
  calls.listPartitions = [](bool all) { return listPartitions(all); };
  calls.pathUsage = [](const std::string& path) { return pathUsage(path); };
  return calls;
}

}  // namespace platform
