// Fuzzes the JSON writer with random byte strings and random documents.
//
// Properties, checked with a strict JSON reader written here:
// - AppendJsonString appends one valid JSON string whose decoded text equals
//   the input with every byte that starts no well-formed UTF-8 sequence
//   replaced by U+FFFD; it uses only the tool's escapes and never leaves a raw
//   byte below 0x20, '<', '>', '&', U+2028 or U+2029;
// - a document written through JsonWriter (the input drives which values and
//   containers) reads back as the values written, with no whitespace;
// - Indent() of it reads back as the same values, follows the two-space
//   layout exactly, and with the whitespace outside strings removed is the
//   compact text again;
// - Indent() of arbitrary bytes does not crash.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "fuzz_util.h"

namespace {

bool IsWs(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The escapes the writer may use, each with the bytes it stands for.
bool AllowedEscape(std::string_view esc) {
  if (esc == "\\\"" || esc == "\\\\" || esc == "\\n" || esc == "\\r" || esc == "\\t") return true;
  if (esc == "\\ufffd" || esc == "\\u2028" || esc == "\\u2029") return true;
  if (esc.size() == 6 && esc.substr(0, 4) == "\\u00") {
    int hi = fuzz::LowerHex(esc[4]), lo = fuzz::LowerHex(esc[5]);
    if (hi < 0 || lo < 0) return false;
    int b = hi * 16 + lo;
    return (b < 0x20 && b != '\n' && b != '\r' && b != '\t') || b == '<' || b == '>' || b == '&';
  }
  return false;
}

// Reads a JSON string at text[*pos] (strict RFC 8259), returns its decoded
// bytes and moves *pos past it. Fails the run on anything malformed, and on
// escapes the writer is not meant to use.
std::string ReadString(std::string_view text, size_t* pos) {
  size_t i = *pos;
  FSOPS_FUZZ_CHECK(i < text.size() && text[i] == '"', text);
  ++i;
  std::string out;
  for (;;) {
    FSOPS_FUZZ_CHECK(i < text.size(), text);
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') break;
    FSOPS_FUZZ_CHECK(c >= 0x20, text);
    FSOPS_FUZZ_CHECK(c != '<' && c != '>' && c != '&', text);
    if (c == '\\') {
      FSOPS_FUZZ_CHECK(i + 1 < text.size(), text);
      char e = text[i + 1];
      size_t len = e == 'u' ? 6 : 2;
      FSOPS_FUZZ_CHECK(i + len <= text.size(), text);
      FSOPS_FUZZ_CHECK(AllowedEscape(text.substr(i, len)), text.substr(i, len));
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: {
          uint32_t cp = 0;
          for (size_t k = 2; k < 6; ++k) cp = cp << 4 | static_cast<uint32_t>(fuzz::LowerHex(text[i + k]));
          fuzz::AppendUtf8(out, cp);
        }
      }
      i += len;
      continue;
    }
    uint32_t cp;
    size_t n = fuzz::DecodeOne(text, i, &cp);
    FSOPS_FUZZ_CHECK(n != 0, text.substr(i));
    FSOPS_FUZZ_CHECK(cp != 0x2028 && cp != 0x2029, text.substr(i));
    out.append(text.substr(i, n));
    i += n;
  }
  *pos = i + 1;
  return out;
}

// A JSON value as the fuzz input builds it and as the reader reads it back.
struct Value {
  enum Kind { kNull, kBool, kUint, kString, kArray, kObject } kind = kNull;
  bool b = false;
  uint64_t u = 0;
  std::string s;  // kString: the decoded text
  std::vector<std::pair<std::string, Value>> members;  // kObject
  std::vector<Value> elements;                         // kArray
};

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::kNull: return true;
    case Value::kBool: return a.b == b.b;
    case Value::kUint: return a.u == b.u;
    case Value::kString: return a.s == b.s;
    case Value::kArray: return a.elements == b.elements;
    case Value::kObject: return a.members == b.members;
  }
  return false;
}

class Reader {
 public:
  Reader(std::string_view text, bool allow_ws) : text_(text), allow_ws_(allow_ws) {}

  Value Document() {
    Value v = Read();
    SkipWs();
    FSOPS_FUZZ_CHECK(pos_ == text_.size(), text_);
    return v;
  }

 private:
  void SkipWs() {
    while (pos_ < text_.size() && IsWs(text_[pos_])) {
      FSOPS_FUZZ_CHECK(allow_ws_, text_);
      ++pos_;
    }
  }
  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  Value Read() {
    SkipWs();
    FSOPS_FUZZ_CHECK(pos_ < text_.size(), text_);
    Value v;
    char c = text_[pos_];
    if (c == '"') {
      v.kind = Value::kString;
      v.s = ReadString(text_, &pos_);
    } else if (c == '{' || c == '[') {
      bool object = c == '{';
      v.kind = object ? Value::kObject : Value::kArray;
      ++pos_;
      SkipWs();
      char close = object ? '}' : ']';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        return v;
      }
      for (;;) {
        if (object) {
          SkipWs();
          std::string key = ReadString(text_, &pos_);
          SkipWs();
          FSOPS_FUZZ_CHECK(Literal(":"), text_);
          v.members.emplace_back(std::move(key), Read());
        } else {
          v.elements.push_back(Read());
        }
        SkipWs();
        if (Literal(",")) continue;
        FSOPS_FUZZ_CHECK(Literal(std::string_view(&close, 1)), text_);
        break;
      }
    } else if (c >= '0' && c <= '9') {
      v.kind = Value::kUint;
      size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
        uint64_t digit = static_cast<uint64_t>(text_[pos_] - '0');
        FSOPS_FUZZ_CHECK(v.u <= (UINT64_MAX - digit) / 10, text_);
        v.u = v.u * 10 + digit;
        ++pos_;
      }
      FSOPS_FUZZ_CHECK(text_[start] != '0' || pos_ == start + 1, text_);  // no leading zeros
    } else if (Literal("null")) {
    } else if (Literal("true")) {
      v.kind = Value::kBool;
      v.b = true;
    } else {
      FSOPS_FUZZ_CHECK(Literal("false"), text_);
      v.kind = Value::kBool;
    }
    return v;
  }

  std::string_view text_;
  bool allow_ws_;
  size_t pos_ = 0;
};

// Draws bytes from the fuzz input; zeros once it is used up.
class Source {
 public:
  Source(std::string_view data) : data_(data) {}
  uint8_t Byte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }
  uint64_t Uint() {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v = v << 8 | Byte();
    return v;
  }
  std::string_view Text() {
    size_t n = Byte();
    std::string_view t = data_.substr(pos_ < data_.size() ? pos_ : data_.size(), n);
    pos_ += t.size();
    return t;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Writes one value chosen by the input and returns what it should read as.
Value Generate(Source& src, JsonWriter& w, int depth) {
  Value v;
  switch (src.Byte() % (depth < 6 ? 6 : 4)) {
    case 0:
      w.Null();
      break;
    case 1:
      v.kind = Value::kBool;
      v.b = src.Byte() & 1;
      w.Bool(v.b);
      break;
    case 2:
      v.kind = Value::kUint;
      v.u = src.Uint();
      w.Uint(v.u);
      break;
    case 3: {
      v.kind = Value::kString;
      std::string_view t = src.Text();
      v.s = fuzz::ReplaceInvalid(t);
      w.String(t);
      break;
    }
    case 4: {
      v.kind = Value::kArray;
      w.BeginArray();
      for (int n = src.Byte() % 5; n > 0; --n) v.elements.push_back(Generate(src, w, depth + 1));
      w.EndArray();
      break;
    }
    case 5: {
      v.kind = Value::kObject;
      w.BeginObject();
      for (int n = src.Byte() % 5; n > 0; --n) {
        std::string_view key = src.Text();
        w.Key(key);
        std::string expected_key = fuzz::ReplaceInvalid(key);
        v.members.emplace_back(std::move(expected_key), Generate(src, w, depth + 1));
      }
      w.EndObject();
      break;
    }
  }
  return v;
}

// Skips a string token starting at text[i]; returns the index after it.
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return i;
}

// The whitespace outside strings, removed.
std::string Compacted(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      size_t end = SkipString(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (!IsWs(text[i])) out += text[i];
      ++i;
    }
  }
  return out;
}

// Checks the indented layout: between two tokens exactly the whitespace the
// two-space layout puts there, and none at the end.
void CheckLayout(std::string_view text) {
  size_t depth = 0;
  char prev = 0;  // the previous structural character, or 'v' after a value
  size_t i = 0;
  auto line = [](size_t level) { return "\n" + std::string(level * 2, ' '); };
  while (i < text.size()) {
    size_t ws_start = i;
    while (i < text.size() && IsWs(text[i])) ++i;
    std::string_view ws = text.substr(ws_start, i - ws_start);
    FSOPS_FUZZ_CHECK(i < text.size() || ws.empty(), text);  // nothing after the last token
    if (i == text.size()) break;
    char t = text[i];
    bool opens = prev == '{' || prev == '[';
    if ((t == '}' && prev == '{') || (t == ']' && prev == '[')) {
      FSOPS_FUZZ_CHECK(ws.empty(), text);
    } else if (t == '}' || t == ']') {
      FSOPS_FUZZ_CHECK(depth > 0 && ws == line(depth - 1), text);
    } else if (opens || prev == ',') {
      FSOPS_FUZZ_CHECK(ws == line(depth), text);
    } else if (prev == ':') {
      FSOPS_FUZZ_CHECK(ws == " ", text);
    } else {
      FSOPS_FUZZ_CHECK(ws.empty(), text);
    }
    if (t == '"') {
      i = SkipString(text, i);
      prev = 'v';
      continue;
    }
    if (t == '{' || t == '[') ++depth;
    if (t == '}' || t == ']') --depth;
    if (t == '{' || t == '[' || t == '}' || t == ']' || t == ',' || t == ':') {
      prev = t;
    } else {
      prev = 'v';
    }
    ++i;
  }
}

void CheckNoUnsafeBytes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    FSOPS_FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', text);
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    FSOPS_FUZZ_CHECK(!(c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')),
               text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // One string.
  std::string out = "x";
  AppendJsonString(out, input);
  FSOPS_FUZZ_CHECK(out[0] == 'x', out);
  std::string_view str = std::string_view(out).substr(1);
  CheckNoUnsafeBytes(str);
  size_t pos = 0;
  std::string decoded = ReadString(str, &pos);
  FSOPS_FUZZ_CHECK(pos == str.size(), out);
  FSOPS_FUZZ_CHECK(decoded == fuzz::ReplaceInvalid(input), out);

  // A whole document, compact and indented.
  Source src(input);
  JsonWriter w;
  Value want = Generate(src, w, 0);
  const std::string& compact = w.text();
  CheckNoUnsafeBytes(compact);
  FSOPS_FUZZ_CHECK(Reader(compact, false).Document() == want, compact);
  std::string indented = Indent(compact);
  FSOPS_FUZZ_CHECK(Reader(indented, true).Document() == want, indented);
  CheckLayout(indented);
  FSOPS_FUZZ_CHECK(Compacted(indented) == compact, indented);

  // Arbitrary bytes are no document, but must not break the re-layout.
  (void)Indent(input);
  return 0;
}
