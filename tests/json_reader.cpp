/*
 * Reads a JSON text into a tree of JsonValue by recursive descent. ParseJson starts a Reader,
 * whose Document reads one value and requires the text to end there; Value picks the kind from the
 * first character and calls itself for elements and members. The reader's methods share one
 * position that only moves forward, and a false from one of them ends the whole parse. Numbers are
 * narrower than JSON allows: unsigned 64-bit integers only.
 */
#include "json_reader.h"

namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool Document(JsonValue* out) {
    if (!Value(out, 0)) return false;
    SkipSpace();
    return pos_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }

  // Matches a prefix only: of "nullx" it takes "null", and the x is then refused by the caller,
  // which expects a separator or the end.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    // Bounds the recursion, and so the stack used: the outermost value has depth 0, so 65 nested
    // arrays are read and a 66th is refused.
    if (depth > 64) return false;
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == 'n') return out->kind = JsonValue::kNull, Literal("null");
    if (c == 't') return out->kind = JsonValue::kBool, out->boolean = true, Literal("true");
    if (c == 'f') return out->kind = JsonValue::kBool, out->boolean = false, Literal("false");
    if (c == '"') return out->kind = JsonValue::kString, String(&out->text);
    if (c >= '0' && c <= '9') return out->kind = JsonValue::kNumber, Number(&out->number);
    if (c == '[') {
      out->kind = JsonValue::kArray;
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      while (true) {
        out->elements.emplace_back();
        // A comma must be followed by a value: for "[1,]" this call meets the bracket and fails.
        if (!Value(&out->elements.back(), depth + 1)) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ']') return ++pos_, true;
        if (s_[pos_++] != ',') return false;
      }
    }
    if (c == '{') {
      out->kind = JsonValue::kObject;
      ++pos_;
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      while (true) {
        SkipSpace();
        std::string key;
        if (pos_ >= s_.size() || s_[pos_] != '"' || !String(&key)) return false;
        SkipSpace();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        out->members.emplace_back(std::move(key), JsonValue());
        if (!Value(&out->members.back().second, depth + 1)) return false;
        SkipSpace();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == '}') return ++pos_, true;
        if (s_[pos_++] != ',') return false;
      }
    }
    return false;
  }

  bool Number(uint64_t* out) {
    if (s_[pos_] == '0' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9') return false;
    uint64_t value = 0;
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(s_[pos_] - '0');
      // Checked before multiplying, since unsigned arithmetic would wrap silently. With value at
      // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; for a digit 6 the
      // limit drops to 1844674407370955160 and the number is refused.
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E')) return false;
    *out = value;
    return pos_ > start;
  }

  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *out = value;
    return true;
  }

  static void AppendUtf8(std::string* out, uint32_t r) {
    if (r < 0x80) {
      *out += static_cast<char>(r);
    } else if (r < 0x800) {
      *out += static_cast<char>(0xC0 | (r >> 6));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else if (r < 0x10000) {
      *out += static_cast<char>(0xE0 | (r >> 12));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (r >> 18));
      *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (r & 0x3F));
    }
  }

  bool String(std::string* out) {
    ++pos_;  // the opening quotation mark
    while (pos_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up do not turn negative and fail the control character
      // test below; they are copied unchanged.
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += static_cast<char>(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t r;
          if (!Hex4(&r)) return false;
          if (r >= 0xD800 && r <= 0xDBFF) {
            uint32_t low;
            if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
            // Joins a surrogate pair into one code point. For D83D and DE00: 0x3D shifted by 10 is
            // 0xF400, and with 0x200 and 0x10000 added it is 0x1F600, which AppendUtf8 writes as
            // F0 9F 98 80.
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          } else if (r >= 0xDC00 && r <= 0xDFFF) {
            return false;
          }
          AppendUtf8(out, r);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

// Answers the first member with this key when the text repeats it, or null when there is none. The
// pointer leads into this value and lasts no longer than it does.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::vector<std::string> JsonValue::Keys() const {
  std::vector<std::string> keys;
  for (const auto& member : members) keys.push_back(member.first);
  return keys;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
  JsonValue value;
  // On failure the value may be partly filled, so it is dropped here.
  if (!Reader(text).Document(&value)) return std::nullopt;
  return value;
}
