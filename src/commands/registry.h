// The registered commands, in the order the help listing shows them.
#pragma once

#include <vector>

#include "core/command.h"
#include "platform/system.h"

// Each command is given the part of `system` it works on.
std::vector<Command> RegisteredCommands(platform::System& system);
