// FlagSet: one command's options and the command-line syntax they share.
//
// "-name", "--name", "-name=value"; a text option may also take the next
// argument as its value; parsing stops at the first non-option or after "--".
// TryParse reports the outcome as a value; the commands layer shows it
// (commands/parse_options.h).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Arguments of a command line, as the commands receive them.
using Args = std::vector<std::string>;

struct Flag {
  std::string Name;
  std::string Usage;
  std::string DefValue;  // text form of the default: "false", "" ...
  bool* BoolValue = nullptr;         // set for a boolean option
  std::string* StringValue = nullptr;  // set for a text option

  bool IsBool() const { return BoolValue != nullptr; }
};

// The placeholder of an option for listings and its usage text as shown: the
// text between the first two back-quotes, or "string" for a text option and
// nothing for a boolean one.
struct UnquotedUsage {
  std::string Placeholder;
  std::string Usage;
};
UnquotedUsage UnquoteUsage(const Flag& flag);

// A usage text for a listing: each line after the first continues after
// "\n    \t" (line break, four spaces, tab).
std::string ContinueUsageLines(std::string_view usage);

struct ParseOutcome {
  enum Kind { kOk, kHelp, kError };
  Kind Result = kOk;
  std::string Message;  // the diagnostic, for kError
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  bool* Bool(const std::string& name, bool def, const std::string& usage);
  // A second name over existing storage.
  void BoolVar(bool* storage, const std::string& name, bool def, const std::string& usage);
  std::string* String(const std::string& name, const std::string& def, const std::string& usage);

  ParseOutcome TryParse(const Args& args);

  const std::string& Name() const { return name_; }
  // Every option in ascending byte order of the names.
  void VisitAll(const std::function<void(const Flag&)>& visit) const;
  // "Usage of NAME:\n" and one entry per option.
  std::string Usage() const;

 private:
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::deque<bool> bools_;
  std::deque<std::string> strings_;
};

// Double-quoted with backslash escapes, as the diagnostics quote values.
std::string Quote(std::string_view text);
