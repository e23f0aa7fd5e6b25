/*
 * Renders commands and their flag sets as plain text. The help command's Run keeps its own copies
 * of the command list and program name and builds the listing anew on each run, taking every
 * command's option lines from getFlagSetHelp.
 */
#include "commands/help.h"

namespace {

std::string Listing(const std::vector<Command>& commands, const std::string& program) {
  std::string out = "Usage: " + program + " [GLOBAL_ARGUMENTS] COMMAND\n";
  out += "Global arguments:\n";
  out += "  -p, --pretty\tOutput JSON with indentation\n";
  out += "Commands:\n";
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& c = commands[i];
    out += c.Options->Name() + " " + c.Description + "\n";
    out += getFlagSetHelp(*c.Options);
    // The option text has no final break, so the first one ends its last line and the second
    // leaves a blank line.
    if (i + 1 != commands.size()) out += "\n\n";
  }
  return out;
}

}  // namespace

std::string getFlagSetHelp(const FlagSet& flags) {
  std::string out;
  bool first = true;
  flags.VisitAll([&](const Flag& flag) {
    if (!first) out += "\n";
    first = false;
    UnquotedUsage u = UnquoteUsage(flag);
    out += "  --" + flag.Name;
    if (!u.Placeholder.empty()) out += " " + u.Placeholder;
    out += " " + ContinueUsageLines(u.Usage);
    if (!flag.DefValue.empty()) out += " (default " + flag.DefValue + ")";
  });
  return out;
}

// CreateRootCommand starts from this command and replaces it on a name match, so it also answers
// unknown names.
Command CreateHelpCommand(const std::vector<Command>& commands, const std::string& program) {
  Command help;
  help.Description = "Help";
  help.Options = std::make_shared<FlagSet>("");
  // The listing ignores its arguments: nothing can make it fail.
  help.Run = [commands, program](const Args&) { return CreateStringOutput(Listing(commands, program)); };
  return help;
}
