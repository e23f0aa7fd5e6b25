// The root command: takes the global arguments out of the command line, picks
// one command by name (the help command when none matches), runs it, and
// applies the pretty setting to its output.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/command.h"

// `commands` in registration order, which is also the help listing's order.
Command CreateRootCommand(std::vector<Command> commands);

// Whether the arguments after the program path ask for indented output, as
// the root command would read them; reads them in place, allocating nothing,
// for when no memory is left to run the command.
bool AsksPrettyOutput(int argc, const char* const* argv);

// Splits the arguments after the program path into (global, other).
std::pair<Args, Args> cutRootCmdArgs(const Args& args);
// The first argument that is empty or does not begin with "-", and the rest.
std::pair<std::string, Args> cutCommandName(const Args& args);
// `args` with `count` elements removed from the first one equal to `el`.
Args deleteItem(Args args, const std::string& el, size_t count);
