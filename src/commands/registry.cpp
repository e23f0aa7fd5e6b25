/*
 * Builds the command list over system.Files and system.Mounts; an entry added here also needs its
 * usage listing in golden_listings.h, or the registry test fails.
 */
#include "commands/registry.h"

#include "commands/fs/disks_info.h"
#include "commands/fs/ensure.h"
#include "commands/fs/grant_write.h"
#include "commands/fs/disk_usage.h"

std::vector<Command> RegisteredCommands(platform::System& system) {
  return {
      CreateEnsureDirWritableCommand(system.Files),
      CreateGetDisksInfoCommand(system.Mounts),
      CreateGetDiskUsageCommand(system.Mounts),
      CreateGrantWriteAccessCommand(system.Files),
  };
}
