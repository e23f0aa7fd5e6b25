// Fuzzes the option-set parser with random argument lists (the input split at
// NUL bytes) and Quote() with random byte strings.
//
// Properties: TryParse ends in ok, help or one of the four diagnostics, and
// agrees in outcome, message and every option's storage with a small model of
// the command-line syntax written here; Quote() yields a double-quoted literal
// of printable bytes and escapes that reads back to exactly its input.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/flagset.h"
#include "fuzz_util.h"

namespace {

// Reads a literal as Quote() writes it back into the bytes it stands for.
// Fails the run on anything Quote() must not produce.
std::string Unquote(std::string_view q, std::string_view original) {
  FSOPS_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"', q);
  std::string out;
  for (size_t i = 1; i + 1 < q.size();) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c != '\\') {
      FSOPS_FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '"', q);
      uint32_t cp;
      size_t n = fuzz::DecodeOne(q, i, &cp);
      FSOPS_FUZZ_CHECK(n != 0, q);                  // raw non-ASCII is well-formed UTF-8
      FSOPS_FUZZ_CHECK(n == 1 || cp >= 0xA0, q);    // and no C1 control
      FSOPS_FUZZ_CHECK(i + n < q.size(), q);        // the closing quote stays last
      out.append(q.substr(i, n));
      i += n;
      continue;
    }
    FSOPS_FUZZ_CHECK(i + 2 < q.size(), q);
    char e = q[i + 1];
    i += 2;
    const char* simple = "a\ab\bf\fn\nr\rt\tv\v\\\\\"\"";
    bool found = false;
    for (const char* p = simple; *p; p += 2) {
      if (e == p[0]) {
        out += p[1];
        found = true;
        break;
      }
    }
    if (found) continue;
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    FSOPS_FUZZ_CHECK(digits != 0 && i + digits < q.size(), q);
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      int h = fuzz::LowerHex(q[i + k]);
      FSOPS_FUZZ_CHECK(h >= 0, q);
      v = v << 4 | static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      // A control byte, DEL, or a byte that starts no well-formed sequence.
      size_t at = out.size();
      uint32_t cp;
      FSOPS_FUZZ_CHECK(at < original.size() && static_cast<unsigned char>(original[at]) == v, q);
      FSOPS_FUZZ_CHECK(v < 0x20 || v == 0x7F || (v >= 0x80 && fuzz::DecodeOne(original, at, &cp) == 0), q);
      out += static_cast<char>(v);
    } else {
      FSOPS_FUZZ_CHECK(v >= 0x80 && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF), q);
      FSOPS_FUZZ_CHECK((e == 'u') == (v < 0x10000), q);  // the shortest form
      fuzz::AppendUtf8(out, v);
    }
  }
  return out;
}

void CheckQuote(std::string_view s) {
  std::string q = Quote(s);
  FSOPS_FUZZ_CHECK(Unquote(q, s) == s, q);
}

// The options every command of the tool uses, and a second name over the
// storage of one boolean, as the root command's -p/--pretty.
struct Storage {
  std::string path, username;
  bool recursive = false, all = false;
};

bool operator==(const Storage& a, const Storage& b) {
  return a.path == b.path && a.username == b.username && a.recursive == b.recursive &&
         a.all == b.all;
}

struct Expected {
  ParseOutcome::Kind kind = ParseOutcome::kOk;
  std::string message;
  std::string bad_bool_value;  // for "invalid boolean value %q for -%s"
  std::string bad_bool_name;
  Storage values;
};

// The command-line syntax as the tool documents it, step by step.
Expected Model(const std::vector<std::string>& args) {
  Expected e;
  auto error = [&](std::string message) {
    e.kind = ParseOutcome::kError;
    e.message = std::move(message);
    return e;
  };
  std::map<std::string, std::string*> texts = {{"path", &e.values.path},
                                               {"username", &e.values.username}};
  std::map<std::string, bool*> bools = {
      {"recursive", &e.values.recursive}, {"all", &e.values.all}, {"r", &e.values.recursive}};
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') return e;
    if (a == "--") return e;
    std::string rest = a.substr(a[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') return error("bad flag syntax: " + a);
    ++i;
    std::string name = rest, value;
    bool has_value = false;
    for (size_t k = 1; k < rest.size(); ++k) {
      if (rest[k] == '=') {
        name = rest.substr(0, k);
        value = rest.substr(k + 1);
        has_value = true;
        break;
      }
    }
    if (bools.count(name)) {
      if (!has_value) {
        *bools[name] = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                 value == "true" || value == "True") {
        *bools[name] = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "false" || value == "False") {
        *bools[name] = false;
      } else {
        e.kind = ParseOutcome::kError;
        e.bad_bool_value = value;
        e.bad_bool_name = name;
        return e;
      }
    } else if (texts.count(name)) {
      if (!has_value) {
        if (i == args.size()) return error("flag needs an argument: -" + name);
        value = args[i++];
      }
      *texts[name] = value;
    } else if (name == "h" || name == "help") {
      e.kind = ParseOutcome::kHelp;
      return e;
    } else {
      return error("flag provided but not defined: -" + name);
    }
  }
  return e;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  if (size > 0) {
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
      if (i == size || input[i] == '\0') {
        args.emplace_back(input.substr(start, i - start));
        start = i + 1;
      }
    }
  }

  FlagSet set("fuzz");
  Storage got;
  std::string* path = set.String("path", "", "Directory path");
  std::string* username = set.String("username", "", "Directory owner");
  bool* recursive = set.Bool("recursive", false, "Recursive");
  set.BoolVar(recursive, "r", false, "Recursive (shorthand)");
  bool* all = set.Bool("all", false, "Return all disks (eg memory)");

  ParseOutcome outcome = set.TryParse(args);
  got.path = *path;
  got.username = *username;
  got.recursive = *recursive;
  got.all = *all;

  // Only the documented outcomes.
  switch (outcome.Result) {
    case ParseOutcome::kOk:
    case ParseOutcome::kHelp:
      FSOPS_FUZZ_CHECK(outcome.Message.empty(), outcome.Message);
      break;
    case ParseOutcome::kError:
      FSOPS_FUZZ_CHECK(StartsWith(outcome.Message, "bad flag syntax: ") ||
                     StartsWith(outcome.Message, "flag provided but not defined: -") ||
                     StartsWith(outcome.Message, "flag needs an argument: -") ||
                     StartsWith(outcome.Message, "invalid boolean value "),
                 outcome.Message);
      break;
    default:
      FSOPS_FUZZ_CHECK(false, input);
  }

  Expected want = Model(args);
  FSOPS_FUZZ_CHECK(outcome.Result == want.kind, input);
  FSOPS_FUZZ_CHECK(got == want.values, input);
  if (!want.bad_bool_name.empty()) {
    // "invalid boolean value " + quoted value + " for -NAME: parse error"
    const std::string& m = outcome.Message;
    std::string head = "invalid boolean value ";
    std::string tail = " for -" + want.bad_bool_name + ": parse error";
    FSOPS_FUZZ_CHECK(m.size() >= head.size() + tail.size() && StartsWith(m, head) &&
                   m.compare(m.size() - tail.size(), tail.size(), tail) == 0,
               m);
    std::string quoted = m.substr(head.size(), m.size() - head.size() - tail.size());
    FSOPS_FUZZ_CHECK(Unquote(quoted, want.bad_bool_value) == want.bad_bool_value, m);
  } else {
    FSOPS_FUZZ_CHECK(outcome.Message == want.message, outcome.Message);
  }

  // The usage listing is built from the same set; it must not depend on the
  // parse.
  FSOPS_FUZZ_CHECK(set.Usage() ==
                 "Usage of fuzz:\n  -all\n    \tReturn all disks (eg memory)\n"
                 "  -path string\n    \tDirectory path\n  -r\tRecursive (shorthand)\n"
                 "  -recursive\n    \tRecursive\n  -username string\n    \tDirectory owner\n",
             set.Usage());

  CheckQuote(input);
  for (const std::string& a : args) CheckQuote(a);
  return 0;
}
