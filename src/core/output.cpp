/*
 * Builds command outputs and renders them as text. A string output carries a closure that String()
 * calls before anything else, so its text bypasses the JSON envelope and the format. The success
 * and error outputs fill fields that String() writes in the fixed order result, error, success,
 * compact first and re-laid by Indent for the pretty format.
 */
#include "core/output.h"

CommandOutput CreateStringOutput(std::string str) {
  CommandOutput out;
  out.stringify = [s = std::move(str)] { return s; };
  return out;
}

CommandOutput CreateSuccessOutput(ResultWriter result) {
  CommandOutput out;
  out.Result = std::move(result);
  out.Success = true;
  return out;
}

CommandOutput CreateErrorOutput(Failure err) {
  CommandOutput out;
  out.Error = std::move(err);
  return out;
}

std::string_view MessageFailureDocument(Format format) {
  if (format == FormatPrettyJSON) return "{\n  \"result\": null,\n  \"error\": {},\n  \"success\": false\n}\n";
  return "{\"result\":null,\"error\":{},\"success\":false}\n";
}

void WriteJson(JsonWriter& w, const Failure& failure) {
  if (const PathFailure* p = failure.AsPath()) {
    w.BeginObject();
    w.Key("Op");
    w.String(OpText(p->Op));
    w.Key("Path");
    w.String(p->Path);
    w.Key("Err");
    // Going through unsigned keeps a negative number from being sign-extended to 64 bits: -1 would
    // be written as 4294967295.
    w.Uint(static_cast<uint64_t>(static_cast<unsigned>(p->Err)));
    w.EndObject();
  } else if (const ErrnoFailure* e = failure.AsErrno()) {
    w.Uint(static_cast<uint64_t>(static_cast<unsigned>(e->Err)));
  } else {
    w.BeginObject();
    w.EndObject();
  }
}

std::string CommandOutput::String() const {
  if (stringify) return stringify();
  JsonWriter w;
  w.BeginObject();
  w.Key("result");
  if (Result) {
    Result(w);
  } else {
    w.Null();
  }
  w.Key("error");
  if (Error) {
    WriteJson(w, *Error);
  } else {
    w.Null();
  }
  w.Key("success");
  w.Bool(Success);
  w.EndObject();
  return Format == FormatPrettyJSON ? Indent(w.text()) : w.text();
}
