/*
 * Compares help text in full at three scales: all registered commands against the golden listing,
 * a hand-made pair of commands, and single flag sets. Exact comparison makes each space, tab and
 * line break part of the contract.
 */
#include "commands/help.h"

#include <gtest/gtest.h>

#include "golden_listings.h"
#include "registered_commands.h"

namespace {

// The listing reads only the name, description and options, so Run is just a stub.
Command Described(const std::string& name, const std::string& description,
                  const std::function<void(FlagSet&)>& define) {
  Command c;
  c.Description = description;
  c.Options = std::make_shared<FlagSet>(name);
  define(*c.Options);
  c.Run = [](const Args&) { return CreateSuccessOutput(); };
  return c;
}

TEST(HelpCommand, ListsEveryCommandWithItsOptions) {
  RegisteredOverFakes registered;
  Command help = CreateHelpCommand(registered.commands, "/opt/tool");
  EXPECT_EQ(help.Description, "Help");
  EXPECT_EQ(help.Options->Name(), "");
  // The listing as the binary prints it for /opt/tool, less its final line feed.
  EXPECT_EQ(help.Run({"-h", "--bogus"}).String() + "\n", kHelpListing);
}

TEST(HelpCommand, CommandWithoutOptions) {
  // With no options the name line's own break adds to the two separators, giving two blank lines
  // between a and b.
  std::vector<Command> commands = {Described("a", "first", [](FlagSet&) {}),
                                   Described("b", "last", [](FlagSet&) {})};
  EXPECT_EQ(CreateHelpCommand(commands, "t").Run({}).String(),
            "Usage: t [GLOBAL_ARGUMENTS] COMMAND\nGlobal arguments:\n"
            "  -p, --pretty\tOutput JSON with indentation\nCommands:\na first\n\n\nb last\n");
}

TEST(GetFlagSetHelp, PlaceholdersDefaultsAndLineBreaks) {
  FlagSet flags("x");
  // The backquoted word becomes the placeholder and loses its quotes; without one, a string option
  // shows "string" and a switch shows nothing.
  flags.String("in", "", "read `file` here\nthen more");
  flags.String("mode", "fast", "how");
  flags.Bool("on", true, "switch");
  EXPECT_EQ(getFlagSetHelp(flags),
            "  --in file read file here\n    \tthen more\n"
            "  --mode string how (default fast)\n"
            "  --on switch (default true)");
  EXPECT_EQ(getFlagSetHelp(FlagSet("empty")), "");
}

}  // namespace
