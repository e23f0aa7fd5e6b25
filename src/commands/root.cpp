#include "commands/root.h"

#include <algorithm>
#include <cstring>

#include "commands/help.h"

namespace {

bool IsPrettySpelling(const char* arg) { return std::strcmp(arg, "--pretty") == 0 || std::strcmp(arg, "-p") == 0; }

// Global spellings and how many arguments each takes up.
size_t rootFlagLength(const std::string& arg) {
  if (IsPrettySpelling(arg.c_str())) return 1;
  return 0;
}

}  // namespace

Args deleteItem(Args args, const std::string& el, size_t count) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == el) {
      size_t end = std::min(args.size(), i + count);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
  }
  return args;
}

bool AsksPrettyOutput(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (IsPrettySpelling(argv[i])) return true;
  }
  return false;
}

std::pair<Args, Args> cutRootCmdArgs(const Args& args) {
  Args root, other;
  bool copyNext = false;
  for (const std::string& arg : args) {
    if (copyNext) {
      root.push_back(arg);
      copyNext = false;
      continue;
    }
    size_t length = rootFlagLength(arg);
    if (length > 0) {
      root.push_back(arg);
      copyNext = length > 1;
    } else {
      other.push_back(arg);
    }
  }
  return {root, other};
}

std::pair<std::string, Args> cutCommandName(const Args& args) {
  for (const std::string& arg : args) {
    if (arg.empty() || arg[0] != '-') return {arg, deleteItem(args, arg, 1)};
  }
  return {"", args};
}

Command CreateRootCommand(std::vector<Command> commands) {
  // No name, description or options of its own: the help listing and the
  // registry never show it, and its only options, -p and --pretty, take no
  // value, so any global argument cutRootCmdArgs finds asks for indentation.
  Command root;
  root.Run = [commands = std::move(commands)](const Args& args) {
    Args rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    auto [root_args, other_args] = cutRootCmdArgs(rest);
    auto [name, command_args] = cutCommandName(other_args);
    const bool isPretty = !root_args.empty();

    // A process started without even a program path still names itself; on
    // Linux the kernel hands such a process one empty argument instead.
    const std::string program = args.empty() || args[0].empty() ? "fsops" : args[0];
    Command active = CreateHelpCommand(commands, program);
    for (const Command& c : commands) {
      if (c.Options->Name() == name) active = c;  // the last match wins
    }
    CommandOutput out = active.Run(command_args);
    if (isPretty) out.Format = FormatPrettyJSON;
    return out;
  };
  return root;
}
