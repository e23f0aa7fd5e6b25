/*
 * Registers options, parses arguments into their storage and lays out the usage listing. Defining
 * an option stores its default and adds a map entry under its name; the caller keeps the returned
 * pointer and reads it after TryParse, which writes through the same address. Parsing runs left to
 * right and writes as it goes, so options handled before an error or a help request keep their new
 * values.
 */
#include "core/flagset.h"

#include "core/utf8.h"

namespace {

const char kHex[] = "0123456789abcdef";

bool ParseBool(const std::string& v, bool* out) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    // The comma operator matters here: the assignment alone yields false, while the second operand
    // reports that the text was recognised.
    if (v == f) return *out = false, true;
  }
  return false;
}

// Characters that are not graphic: controls, format characters, separators
// other than the ASCII space, private use and non-characters.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  static const uint32_t kRanges[][2] = {
      {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},
      {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
      {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  for (const auto& range : kRanges) {
    if (r >= range[0] && r <= range[1]) return false;
  }
  // Dropping the lowest bit catches the last two code points of every plane with one test: 0x1FFFF
  // & 0xFFFE is 0xFFFE.
  return (r & 0xFFFE) != 0xFFFE;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t n = Utf8SequenceLength(s, i);
    // Zero means that no valid sequence starts here. Only this byte is escaped and decoding
    // resumes at the next one, so the truncated pair E2 82 gives \xe2\x82.
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    uint32_t r = Utf8Decode(s, i, n);
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(s, i, n);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          const char* prefix = "\\U";
          int digits = 8;
          if (r < ' ' || r == 0x7F) {
            prefix = "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            prefix = "\\u";
            digits = 4;
          }
          out += prefix;
          // Goes from the highest digit down and keeps leading zeros: with four digits the shifts
          // are 12, 8, 4 and 0, so 0x85 gives 0085.
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ContinueUsageLines(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    if (c == '\n') {
      out += "\n    \t";
    } else {
      out += c;
    }
  }
  return out;
}

UnquotedUsage UnquoteUsage(const Flag& flag) {
  const std::string& usage = flag.Usage;
  size_t first = usage.find('`');
  if (first != std::string::npos) {
    size_t second = usage.find('`', first + 1);
    // A lone back-quote is no pair: it stays in the text and the placeholder comes from the
    // option's type.
    if (second != std::string::npos) {
      return {usage.substr(first + 1, second - first - 1),
              usage.substr(0, first) + usage.substr(first + 1, second - first - 1) +
                  usage.substr(second + 1)};
    }
  }
  return {flag.IsBool() ? "" : "string", usage};
}

bool* FlagSet::Bool(const std::string& name, bool def, const std::string& usage) {
  // A deque leaves its elements in place when it grows at the end, so pointers handed out earlier
  // stay valid; a vector could move them.
  bools_.push_back(def);
  bool* storage = &bools_.back();
  BoolVar(storage, name, def, usage);
  return storage;
}

// Writes the default into the shared storage, so an alias should be given the same default as the
// first name; otherwise the last definition decides the starting value.
void FlagSet::BoolVar(bool* storage, const std::string& name, bool def, const std::string& usage) {
  *storage = def;
  Flag flag;
  flag.Name = name;
  flag.Usage = usage;
  flag.DefValue = def ? "true" : "false";
  flag.BoolValue = storage;
  flags_[name] = flag;
}

std::string* FlagSet::String(const std::string& name, const std::string& def,
                             const std::string& usage) {
  strings_.push_back(def);
  Flag flag;
  flag.Name = name;
  flag.Usage = usage;
  flag.DefValue = def;
  flag.StringValue = &strings_.back();
  // Defining a name again replaces its entry. The earlier pointer stays valid, but parsing this
  // name no longer writes to it.
  flags_[name] = flag;
  return flag.StringValue;
}

// Storage is not reset first, so a second call starts from the values the first one left.
// Arguments after the stopping point are not reported in the outcome.
ParseOutcome FlagSet::TryParse(const Args& args) {
  auto fail = [](std::string message) { return ParseOutcome{ParseOutcome::kError, std::move(message)}; };
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // An empty argument or a single "-" ends the options too; the length test also guarantees that
    // arg[1] exists below.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // A third dash ends up as name[0], so "---path" is refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;

    bool has_value = false;
    std::string value;
    // name[0] is already known not to be "=", so the search starts at 1. The first "=" splits:
    // "path=a=b" gives "path" and "a=b".
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so an option defined as "h" or "help" takes
      // precedence over the help request.
      if (name == "h" || name == "help") return ParseOutcome{ParseOutcome::kHelp, ""};
      return fail("flag provided but not defined: -" + name);
    }
    const Flag& flag = it->second;
    if (flag.IsBool()) {
      if (!has_value) {
        *flag.BoolValue = true;
      } else if (!ParseBool(value, flag.BoolValue)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "--path -recursive" sets path to
      // "-recursive".
      value = args[i++];
    }
    *flag.StringValue = value;
  }
  return ParseOutcome{};
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& visit) const {
  for (const auto& entry : flags_) visit(entry.second);
}

std::string FlagSet::Usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& entry : flags_) {
    const Flag& flag = entry.second;
    UnquotedUsage u = UnquoteUsage(flag);
    std::string line = "  -" + flag.Name;
    if (!u.Placeholder.empty()) line += " " + u.Placeholder;
    // Four bytes are two spaces, a dash and a one-byte name. "  -p" keeps its usage on the same
    // line, while a longer name or a placeholder moves it to the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += ContinueUsageLines(u.Usage);
    if (flag.DefValue != (flag.IsBool() ? "false" : "")) {
      line += " (default " + (flag.IsBool() ? flag.DefValue : Quote(flag.DefValue)) + ")";
    }
    out += line + "\n";
  }
  return out;
}
