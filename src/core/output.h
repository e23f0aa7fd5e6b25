// CommandOutput: what one run of a command yields, and how it renders as the
// document the caller parses: {"result":...,"error":...,"success":...}.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/failure.h"
#include "core/json.h"

enum Format : int32_t {
  FormatJSON = 0,
  FormatPrettyJSON = 1,
};

// Writes a command's result into the document; empty means no result.
using ResultWriter = std::function<void(JsonWriter&)>;

// Captures a value that has a WriteJson overload as a result.
template <typename T>
ResultWriter JsonResult(T value) {
  return [v = std::move(value)](JsonWriter& w) { WriteJson(w, v); };
}

struct CommandOutput {
  ResultWriter Result;
  MaybeFailure Error;
  bool Success = false;
  ::Format Format = FormatJSON;
  std::function<std::string()> stringify;

  std::string String() const;
};

CommandOutput CreateStringOutput(std::string str);
CommandOutput CreateSuccessOutput(ResultWriter result = nullptr);
CommandOutput CreateErrorOutput(Failure err);

// The whole text, final line feed included, of the document of a failure
// with a message, in constant storage: what is written when no memory is left
// to build a document.
std::string_view MessageFailureDocument(Format format);

// A message failure is {}, a path failure {"Op","Path","Err"}, an errno the
// number alone. Message texts are never written.
void WriteJson(JsonWriter& w, const Failure& failure);
