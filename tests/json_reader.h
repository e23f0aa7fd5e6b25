// A small JSON reader for checking the tool's documents in tests: objects
// keep their members in document order, numbers are unsigned integers (the
// only kind the tool writes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = kNull;
  bool boolean = false;
  uint64_t number = 0;
  std::string text;  // decoded bytes of a string
  std::vector<JsonValue> elements;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member named `key`, or null when there is none.
  const JsonValue* Find(std::string_view key) const;
  // The member names in order.
  std::vector<std::string> Keys() const;
};

// One whole document, surrounding whitespace allowed; nothing when it is not
// valid JSON of the kinds above.
std::optional<JsonValue> ParseJson(std::string_view text);
