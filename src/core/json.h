// A small JSON writer with the tool's exact output rules: compact by default,
// texts escaped for safe embedding (<, >, & and U+2028/2029 as \u escapes),
// bytes that are not valid UTF-8 replaced by \ufffd one at a time, unsigned
// 64-bit integers in full. Indent() re-lays a compact text with two-space
// indentation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class JsonWriter {
 public:
  void Null();
  void Bool(bool value);
  void Uint(uint64_t value);
  void String(std::string_view text);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();

  const std::string& text() const { return out_; }

 private:
  void BeforeValue();

  std::string out_;
  bool need_comma_ = false;
};

// Appends `text` as a quoted, escaped JSON string.
void AppendJsonString(std::string& out, std::string_view text);

// Reformats a compact JSON text token by token: two spaces per level, ": "
// after keys, empty containers kept as {} and [], no final line break.
std::string Indent(std::string_view compact);

// The plain values a command may return as its result (see JsonResult in
// core/output.h); a record of its own gets a WriteJson overload beside it.
// Only the exact types: an int or a pointer would otherwise turn silently
// into a boolean.
template <typename T, std::enable_if_t<std::is_same<T, bool>::value, int> = 0>
void WriteJson(JsonWriter& w, T value) {
  w.Bool(value);
}
template <typename T, std::enable_if_t<std::is_unsigned<T>::value && !std::is_same<T, bool>::value, int> = 0>
void WriteJson(JsonWriter& w, T value) {
  w.Uint(value);
}
inline void WriteJson(JsonWriter& w, const std::string& text) { w.String(text); }
// A pointer held by a result could dangle before the document is written.
void WriteJson(JsonWriter& w, const char* text) = delete;

// Lists are arrays in list order; an empty list is written as null.
template <typename T>
void WriteJson(JsonWriter& w, const std::vector<T>& list) {
  if (list.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& element : list) WriteJson(w, element);
  w.EndArray();
}
