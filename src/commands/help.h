// The help command: the plain-text listing of the global option and of every
// registered command with its options, shown when no command is named.
#pragma once

#include <string>
#include <vector>

#include "core/command.h"

// `program` is the first element of the process argument list, as invoked.
Command CreateHelpCommand(const std::vector<Command>& commands, const std::string& program);

// The options of one set, "  --name placeholder usage" a line, no final break.
std::string getFlagSetHelp(const FlagSet& flags);
