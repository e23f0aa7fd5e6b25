/*
 * Pins the exact bytes of rendered documents, compact and indented, by building outputs through
 * the Create functions and comparing String() with literal texts. The table-driven tests stream a
 * label or check one row at a time, so a mismatch points at its case. One test ties the constant
 * message-failure document to what the writer itself produces, so neither can change alone.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One row of a table: `name` only labels a mismatch, and `compact` is the whole expected document
// without a final line feed, which String() does not add to a JSON document.
struct DocumentCase {
  const char* name;
  CommandOutput output;
  const char* compact;
};

TEST(CommandOutput, RendersEachKindCompact) {
  const DocumentCase cases[] = {
      {"success", CreateSuccessOutput(), R"({"result":null,"error":null,"success":true})"},
      {"message", CreateErrorOutput(Failure::Message("boom")),
       R"({"result":null,"error":{},"success":false})"},
      {"wrapped message", CreateErrorOutput(Failure::Wrap("ctx: ", Failure::Path(PathOp::Mkdir, "/a", 13))),
       R"({"result":null,"error":{},"success":false})"},
      {"errno", CreateErrorOutput(Failure::Errno(2)), R"({"result":null,"error":2,"success":false})"},
      {"path", CreateErrorOutput(Failure::Path(PathOp::Chown, "/x", 1)),
       R"({"result":null,"error":{"Op":"chown","Path":"/x","Err":1},"success":false})"},
      {"path escaped", CreateErrorOutput(Failure::Path(PathOp::Lstat, "/a&b\xff", 63)),
       R"({"result":null,"error":{"Op":"lstat","Path":"/a\u0026b\ufffd","Err":63},"success":false})"},
      {"result", CreateSuccessOutput([](JsonWriter& w) { w.String("r"); }),
       R"({"result":"r","error":null,"success":true})"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.output.String(), c.compact) << c.name;
}

// Callers match these texts; the enum's order must not leak into them.
TEST(CommandOutput, EveryPathOpWritesItsText) {
  // The enumerators are listed by hand, so a new PathOp needs its own row: nothing here fails when
  // one is left out.
  const struct {
    PathOp op;
    const char* text;
  } cases[] = {
      {PathOp::Chown, "chown"}, {PathOp::Lstat, "lstat"},         {PathOp::Open, "open"},
      {PathOp::Fcntl, "fcntl"}, {PathOp::Fdopendir, "fdopendir"}, {PathOp::Readdir, "readdir"},
      {PathOp::Mkdir, "mkdir"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CreateErrorOutput(Failure::Path(c.op, "/p", 5)).String(),
              std::string(R"({"result":null,"error":{"Op":")") + c.text + R"(","Path":"/p","Err":5},"success":false})");
    EXPECT_STREQ(OpText(c.op), c.text);  // which the failure's message text begins with
  }
}

// The plain result types a command may return, as JsonResult writes them.
TEST(CommandOutput, PlainResults) {
  // UINT64_MAX would lose digits if it passed through a double. The packed vector<bool> has no
  // real bool elements to refer to, but the list loop reads each as a bool and so still picks the
  // boolean overload.
  const DocumentCase cases[] = {
      {"true", CreateSuccessOutput(JsonResult(true)), R"({"result":true,"error":null,"success":true})"},
      {"false", CreateSuccessOutput(JsonResult(false)), R"({"result":false,"error":null,"success":true})"},
      {"size", CreateSuccessOutput(JsonResult(UINT64_MAX)),
       R"({"result":18446744073709551615,"error":null,"success":true})"},
      {"small unsigned", CreateSuccessOutput(JsonResult(uint32_t{7})), R"({"result":7,"error":null,"success":true})"},
      {"text", CreateSuccessOutput(JsonResult(std::string("a<b"))),
       R"({"result":"a\u003cb","error":null,"success":true})"},
      {"list of booleans", CreateSuccessOutput(JsonResult(std::vector<bool>{true, false})),
       R"({"result":[true,false],"error":null,"success":true})"},
      {"list of texts", CreateSuccessOutput(JsonResult(std::vector<std::string>{"x"})),
       R"({"result":["x"],"error":null,"success":true})"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.output.String(), c.compact) << c.name;
}

TEST(CommandOutput, MessageFailureDocumentIsWhatTheWriterMakes) {
  for (Format f : {FormatJSON, FormatPrettyJSON}) {
    CommandOutput out = CreateErrorOutput(Failure::Message("out of memory"));
    out.Format = f;
    // The constant text includes the final line feed that String() leaves to its caller, hence the
    // one added here.
    EXPECT_EQ(MessageFailureDocument(f), out.String() + "\n") << f;
  }
}

TEST(CommandOutput, RendersIndented) {
  CommandOutput path = CreateErrorOutput(Failure::Path(PathOp::Chown, "/x", 1));
  path.Format = FormatPrettyJSON;
  EXPECT_EQ(path.String(),
            "{\n  \"result\": null,\n  \"error\": {\n    \"Op\": \"chown\",\n    \"Path\": \"/x\",\n"
            "    \"Err\": 1\n  },\n  \"success\": false\n}");

  CommandOutput message = CreateErrorOutput(Failure::Message("m"));
  message.Format = FormatPrettyJSON;
  // An empty object stays {} on one line even when indented; only the filled one above opens a
  // further level, at four spaces.
  EXPECT_EQ(message.String(), "{\n  \"result\": null,\n  \"error\": {},\n  \"success\": false\n}");
}

TEST(CommandOutput, StringOutputIgnoresFormat) {
  CommandOutput out = CreateStringOutput("plain {text}\n");
  EXPECT_EQ(out.String(), "plain {text}\n");
  // Changing the format after a first rendering shows that the stored text is returned before
  // Format is read.
  out.Format = FormatPrettyJSON;
  EXPECT_EQ(out.String(), "plain {text}\n");
  EXPECT_FALSE(out.Success);
  EXPECT_FALSE(out.Error);
}

TEST(CommandOutput, NewRecordIsCompact) { EXPECT_EQ(CreateSuccessOutput().Format, FormatJSON); }

}  // namespace
