// The tool's registered commands, built over substitutes, for the tests that
// need the real commands' names and option sets but run none of them on the
// machine.
#pragma once

#include <vector>

#include "commands/registry.h"
#include "fake_disks.h"
#include "fake_fs.h"
#include "platform/system.h"

struct RegisteredOverFakes {
  FakeFileSystem files;
  FakeDisks disks;
  platform::System system{files, disks};
  std::vector<Command> commands = RegisteredCommands(system);
};
