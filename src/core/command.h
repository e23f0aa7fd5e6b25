// Command: one command of the tool, as the root command dispatches it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/flagset.h"
#include "core/output.h"

using Args = std::vector<std::string>;

struct Command {
  std::string Description;                // shown after the name in the help listing
  std::shared_ptr<::FlagSet> FlagSet;     // its name is the command's name
  std::function<CommandOutput(const Args& args)> Run;
};
