// The registered commands, in the order the help listing shows them.
#pragma once

#include <vector>

#include "core/command.h"

std::vector<Command> RegisteredCommands();
