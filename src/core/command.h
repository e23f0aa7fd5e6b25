// Command: one command of the tool, as the root command dispatches it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/flagset.h"
#include "core/output.h"

struct Command {
  std::string Description;           // shown after the name in the help listing
  std::shared_ptr<FlagSet> Options;  // its name is the command's name
  std::function<CommandOutput(const Args& args)> Run;
};
