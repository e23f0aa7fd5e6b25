#include "commands/registry.h"

#include "commands/fs/disks.h"
#include "commands/fs/usage.h"

std::vector<Command> RegisteredCommands() {
  return {
      CreateGetDisksInfoCommand(),
      CreateGetDiskUsageCommand(),
  };
}
