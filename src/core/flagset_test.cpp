/*
 * Fixes the option syntax, the usage listing and the quoting of diagnostics by example. Each
 * parsing case gets a fresh Fixture, because TryParse leaves its results in the option storage.
 * Stored values are compared along with the outcome, which also covers what was set before parsing
 * stopped. Listings are compared as whole texts, so a changed tab, line break or order fails.
 */
#include "core/flagset.h"

#include <gtest/gtest.h>

#include "golden_listings.h"

namespace {

// The option shapes the tool uses: two text options and a boolean.
struct Fixture {
  // Must stay the first member: members are initialised in declaration order, and the pointers
  // below come from this object and point into its storage.
  FlagSet flags{"fs.grantWriteAccess"};
  std::string* path = flags.String("path", "", "Directory path");
  std::string* username = flags.String("username", "", "Directory owner");
  bool* recursive = flags.Bool("recursive", false, "Recursive");
};

// The path and recursive fields are the values expected in storage afterwards, even when parsing
// does not succeed: {"--path", "/x", "--h"} ends in kHelp with path already "/x".
struct ParseCase {
  Args args;
  ParseOutcome::Kind kind;
  std::string message;
  std::string path;
  bool recursive;
};

// Names must match in full and in case, so "-rec" and "-Path" are undefined. Repeating an option
// keeps the last value, and a text option accepts "--" as its value instead of ending the options.
TEST(FlagSet, ParsesTheSyntax) {
  const ParseCase cases[] = {
      {{}, ParseOutcome::kOk, "", "", false},
      {{"--path", "/x"}, ParseOutcome::kOk, "", "/x", false},
      {{"-path", "/x"}, ParseOutcome::kOk, "", "/x", false},
      {{"-path=a=b"}, ParseOutcome::kOk, "", "a=b", false},
      {{"--path="}, ParseOutcome::kOk, "", "", false},
      {{"--path", "a", "--path", "b"}, ParseOutcome::kOk, "", "b", false},
      {{"--path", "-recursive"}, ParseOutcome::kOk, "", "-recursive", false},
      {{"--path", "--"}, ParseOutcome::kOk, "", "--", false},
      {{"--recursive"}, ParseOutcome::kOk, "", "", true},
      {{"--recursive", "false"}, ParseOutcome::kOk, "", "", true},  // a word ends parsing
      {{"--recursive=False", "--path", "p"}, ParseOutcome::kOk, "", "p", false},
      {{"--recursive=T"}, ParseOutcome::kOk, "", "", true},
      {{"--path", "/x", "bob", "--recursive"}, ParseOutcome::kOk, "", "/x", false},
      {{"--", "--recursive"}, ParseOutcome::kOk, "", "", false},
      {{"-", "--recursive"}, ParseOutcome::kOk, "", "", false},
      {{"", "--recursive"}, ParseOutcome::kOk, "", "", false},
      {{"--bogus"}, ParseOutcome::kError, "flag provided but not defined: -bogus", "", false},
      {{"--bogus=1"}, ParseOutcome::kError, "flag provided but not defined: -bogus", "", false},
      {{"-Path"}, ParseOutcome::kError, "flag provided but not defined: -Path", "", false},
      {{"-rec"}, ParseOutcome::kError, "flag provided but not defined: -rec", "", false},
      {{"---path", "x"}, ParseOutcome::kError, "bad flag syntax: ---path", "", false},
      {{"-=x"}, ParseOutcome::kError, "bad flag syntax: -=x", "", false},
      {{"--=x"}, ParseOutcome::kError, "bad flag syntax: --=x", "", false},
      {{"--path"}, ParseOutcome::kError, "flag needs an argument: -path", "", false},
      {{"--recursive=yes"}, ParseOutcome::kError,
       "invalid boolean value \"yes\" for -recursive: parse error", "", false},
      {{"--recursive="}, ParseOutcome::kError,
       "invalid boolean value \"\" for -recursive: parse error", "", false},
      {{"-h"}, ParseOutcome::kHelp, "", "", false},
      {{"--help=1"}, ParseOutcome::kHelp, "", "", false},
      {{"--path", "/x", "--h"}, ParseOutcome::kHelp, "", "/x", false},
  };
  for (const ParseCase& c : cases) {
    Fixture f;
    // All cases share the checks below, so the argument list is printed to tell which one failed.
    std::string where = ::testing::PrintToString(c.args);
    ParseOutcome outcome = f.flags.TryParse(c.args);
    EXPECT_EQ(outcome.Result, c.kind) << where;
    EXPECT_EQ(outcome.Message, c.message) << where;
    EXPECT_EQ(*f.path, c.path) << where;
    EXPECT_EQ(*f.recursive, c.recursive) << where;
  }
}

TEST(FlagSet, AliasSharesStorage) {
  FlagSet flags("root");
  bool* pretty = flags.Bool("pretty", false, "Output json with indentation");
  // This stores the default once more; it is false for both names, so the starting value does not
  // change.
  flags.BoolVar(pretty, "p", false, "Output json with indentation (shorthand)");
  EXPECT_EQ(flags.TryParse({"-p"}).Result, ParseOutcome::kOk);
  EXPECT_TRUE(*pretty);
  // The alias gets an entry of its own. "p" sorts before "pretty", and only its line is short
  // enough to keep the usage text beside it.
  EXPECT_EQ(flags.Usage(),
            "Usage of root:\n  -p\tOutput json with indentation (shorthand)\n"
            "  -pretty\n    \tOutput json with indentation\n");
}

TEST(FlagSet, UsageListing) {
  Fixture f;
  EXPECT_EQ(f.flags.Usage(), kGrantUsage);

  // The options are defined out of order: "ab" comes last here but is listed between "a" and "b".
  // A text default is shown quoted, a boolean one bare, and an empty text default not at all.
  FlagSet other("x");
  other.String("a", "", "a `file` to read\nsecond line");
  other.String("b", "dflt", "with default");
  other.Bool("c", true, "on by default");
  other.String("ab", "", "one ` only");
  EXPECT_EQ(other.Usage(),
            "Usage of x:\n"
            "  -a file\n    \ta file to read\n    \tsecond line\n"
            "  -ab string\n    \tone ` only\n"
            "  -b string\n    \twith default (default \"dflt\")\n"
            "  -c\ton by default (default true)\n");

  // An empty name drops " of " along with the name.
  EXPECT_EQ(FlagSet("").Usage(), "Usage:\n");
}

// Bytes compare as unsigned values: "B" (0x42) comes before "a" (0x61), and the name starting with
// 0xC3 comes last. A signed comparison would put that one first.
TEST(FlagSet, VisitsInByteOrder) {
  FlagSet flags("x");
  for (const char* name : {"b", "a", "B", "ab", "\xc3\xa9"}) flags.Bool(name, false, "");
  std::string order;
  flags.VisitAll([&](const Flag& flag) { order += flag.Name + ","; });
  EXPECT_EQ(order, "B,a,ab,b,\xc3\xa9,");
}

TEST(Quote, EscapesLikeTheDiagnosticsNeed) {
  // The expected texts are C++ literals, so each backslash in the output is doubled. The explicit
  // length 3 keeps the leading NUL, which would otherwise end the string at once, and the split
  // after "\xff" stops the hex escape from taking in the "a".
  const std::pair<std::string, std::string> cases[] = {
      {"yes", "\"yes\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xff" "a\xe2\x82", "\"\\xffa\\xe2\\x82\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\x85\xc2\xa0", "\"\\u0085\\u00a0\""},
      {"\xe2\x80\x8b\xef\xbb\xbf", "\"\\u200b\\ufeff\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.first), c.second) << c.second;
}

}  // namespace
