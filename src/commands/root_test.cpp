/*
 * Pins how a command line is split and how the root command picks what to run. The helper tests
 * walk tables of argument lists: global spellings are cut out, the command name is found, and
 * elements are removed by position. The dispatch tests register commands that copy their arguments
 * into an Args owned by the test, so both the chosen command and what reached it can be compared.
 * That Args must outlive the runs, because the commands keep only its address.
 */
#include "commands/root.h"

#include <gtest/gtest.h>

namespace {

// Position does not protect a global spelling: in {"fs.x", "--path", "-p"} it is taken although it
// stands where the value of "--path" would, and it is also taken after "--". Only the exact texts
// "-p" and "--pretty" match, so "-p=true" stays with the other arguments.
TEST(CutRootCmdArgs, TakesBareGlobalSpellingsWherever) {
  struct Case {
    Args in, root, other;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{"-p", "fs.x", "--path", "/"}, {"-p"}, {"fs.x", "--path", "/"}},
      {{"fs.x", "--path", "/", "--pretty"}, {"--pretty"}, {"fs.x", "--path", "/"}},
      {{"fs.x", "--path", "-p"}, {"-p"}, {"fs.x", "--path"}},
      {{"fs.x", "--", "-p", "a"}, {"-p"}, {"fs.x", "--", "a"}},
      {{"-pretty", "--p", "-p=true", "--pretty=false", "-P"},
       {},
       {"-pretty", "--p", "-p=true", "--pretty=false", "-P"}},
      {{"-p", "-p", "--pretty"}, {"-p", "-p", "--pretty"}, {}},
  };
  for (const Case& c : cases) {
    auto [root, other] = cutRootCmdArgs(c.in);
    EXPECT_EQ(root, c.root) << ::testing::PrintToString(c.in);
    EXPECT_EQ(other, c.other) << ::testing::PrintToString(c.in);
    // Read in place for the out-of-memory document, the same way.
    std::vector<const char*> argv{"-p"};  // the program path is never a spelling
    for (const std::string& a : c.in) argv.push_back(a.c_str());
    // The "-p" at index 0 must not count, so the empty case passes argc 1 and expects false.
    EXPECT_EQ(AsksPrettyOutput(static_cast<int>(argv.size()), argv.data()), !c.root.empty())
        << ::testing::PrintToString(c.in);
  }
}

// The cut does not know which options take a value, so "/x" becomes the name in {"--path", "/x",
// "fs.x"}. An empty name has two causes: no candidate, where the rest is unchanged, or an empty
// argument, which is removed.
TEST(CutCommandName, FirstArgumentThatIsNotAnOption) {
  struct Case {
    Args in;
    std::string name;
    Args rest;
  };
  const Case cases[] = {
      {{}, "", {}},
      {{"--a", "-b"}, "", {"--a", "-b"}},
      {{"fs.x", "--path", "/"}, "fs.x", {"--path", "/"}},
      {{"--path", "/x", "fs.x"}, "/x", {"--path", "fs.x"}},
      {{"-v", "", "fs.x"}, "", {"-v", "fs.x"}},
      {{"a", "b", "a"}, "a", {"b", "a"}},  // only the first occurrence goes
  };
  for (const Case& c : cases) {
    auto [name, rest] = cutCommandName(c.in);
    EXPECT_EQ(name, c.name) << ::testing::PrintToString(c.in);
    EXPECT_EQ(rest, c.rest) << ::testing::PrintToString(c.in);
  }
}

// The count covers neighbours, not further matches: 2 from "b" in a, b, c, d removes b and c. A
// count past the end stops there.
TEST(DeleteItem, RemovesCountFromFirstMatch) {
  EXPECT_EQ(deleteItem({"a", "b", "c", "b"}, "b", 1), (Args{"a", "c", "b"}));
  EXPECT_EQ(deleteItem({"a", "b", "c", "d"}, "b", 2), (Args{"a", "d"}));
  EXPECT_EQ(deleteItem({"a", "b"}, "b", 5), (Args{"a"}));
  EXPECT_EQ(deleteItem({"a", "b"}, "z", 1), (Args{"a", "b"}));
  EXPECT_EQ(deleteItem({}, "z", 1), Args{});
}

// A command that records what it was given.
Command Recorder(const std::string& name, std::string tag, Args* seen) {
  Command c;
  c.Description = "records";
  c.Options = std::make_shared<FlagSet>(name);
  // The tag is captured by value, so the writer does not depend on this function's locals.
  c.Run = [tag, seen](const Args& args) {
    *seen = args;
    return CreateSuccessOutput([tag](JsonWriter& w) { w.String(tag); });
  };
  return c;
}

TEST(RootCommand, DispatchesByExactNameLastMatchWins) {
  Args seen;
  Command root = CreateRootCommand(
      {Recorder("fs.a", "first", &seen), Recorder("fs.b", "b", &seen), Recorder("fs.a", "second", &seen)});
  EXPECT_EQ(root.Run({"tool", "fs.a", "--x", "y"}).String(),
            R"({"result":"second","error":null,"success":true})");
  EXPECT_EQ(seen, (Args{"--x", "y"}));

  // The name is found behind an option, and "-p" is gone before the command sees its arguments,
  // which leaves "--x" and "z".
  CommandOutput pretty = root.Run({"tool", "--x", "fs.b", "-p", "z"});
  EXPECT_EQ(pretty.Format, FormatPrettyJSON);
  EXPECT_EQ(seen, (Args{"--x", "z"}));
}

TEST(RootCommand, UnmatchedOrMissingNameGivesHelp) {
  // The marker would be overwritten by any run of the command, even one with no arguments.
  Args seen{"untouched"};
  Command root = CreateRootCommand({Recorder("fs.a", "a", &seen)});
  for (const Args& args : {Args{"/opt/tool"}, Args{"/opt/tool", "FS.A"}, Args{"/opt/tool", "-p", "-h"},
                           Args{"/opt/tool", "", "fs.a"}, Args{"/opt/tool", "--path", "/x", "fs.a"}}) {
    CommandOutput out = root.Run(args);
    EXPECT_TRUE(out.stringify) << ::testing::PrintToString(args);
    // With position 0, rfind can match only at the start, so this is a prefix test.
    EXPECT_EQ(out.String().rfind("Usage: /opt/tool [GLOBAL_ARGUMENTS] COMMAND\n", 0), 0u);
  }
  EXPECT_EQ(seen, Args{"untouched"});
}

TEST(RootCommand, NoProgramPathStillNamesTheTool) {
  Command root = CreateRootCommand({});
  const std::string expected =
      "Usage: fsops [GLOBAL_ARGUMENTS] COMMAND\nGlobal arguments:\n"
      "  -p, --pretty\tOutput JSON with indentation\nCommands:\n";
  EXPECT_EQ(root.Run({}).String(), expected);
  EXPECT_EQ(root.Run({""}).String(), expected);
}

}  // namespace
