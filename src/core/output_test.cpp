#include "core/output.h"

#include <gtest/gtest.h>

namespace {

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
      {"wrapped message", CreateErrorOutput(Failure::Wrap("ctx: ", Failure::Path("mkdir", "/a", 13))),
       R"({"result":null,"error":{},"success":false})"},
      {"errno", CreateErrorOutput(Failure::Errno(2)), R"({"result":null,"error":2,"success":false})"},
      {"path", CreateErrorOutput(Failure::Path("chown", "/x", 1)),
       R"({"result":null,"error":{"Op":"chown","Path":"/x","Err":1},"success":false})"},
      {"path escaped", CreateErrorOutput(Failure::Path("lstat", "/a&b\xff", 63)),
       R"({"result":null,"error":{"Op":"lstat","Path":"/a\u0026b\ufffd","Err":63},"success":false})"},
      {"result", CreateSuccessOutput([](JsonWriter& w) { w.String("r"); }),
       R"({"result":"r","error":null,"success":true})"},
  };
  for (const DocumentCase& c : cases) EXPECT_EQ(c.output.String(), c.compact) << c.name;
}

TEST(CommandOutput, MessageFailureDocumentIsWhatTheWriterMakes) {
  for (Format f : {FormatJSON, FormatPrettyJSON}) {
    CommandOutput out = CreateErrorOutput(Failure::Message("out of memory"));
    out.Format = f;
    EXPECT_EQ(MessageFailureDocument(f), out.String() + "\n") << f;
  }
}

TEST(CommandOutput, RendersIndented) {
  CommandOutput path = CreateErrorOutput(Failure::Path("chown", "/x", 1));
  path.Format = FormatPrettyJSON;
  EXPECT_EQ(path.String(),
            "{\n  \"result\": null,\n  \"error\": {\n    \"Op\": \"chown\",\n    \"Path\": \"/x\",\n"
            "    \"Err\": 1\n  },\n  \"success\": false\n}");

  CommandOutput message = CreateErrorOutput(Failure::Message("m"));
  message.Format = FormatPrettyJSON;
  EXPECT_EQ(message.String(), "{\n  \"result\": null,\n  \"error\": {},\n  \"success\": false\n}");
}

TEST(CommandOutput, StringOutputIgnoresFormat) {
  CommandOutput out = CreateStringOutput("plain {text}\n");
  EXPECT_EQ(out.String(), "plain {text}\n");
  out.Format = FormatPrettyJSON;
  EXPECT_EQ(out.String(), "plain {text}\n");
  EXPECT_FALSE(out.Success);
  EXPECT_FALSE(out.Error);
}

TEST(CommandOutput, NewRecordIsCompact) { EXPECT_EQ(CreateSuccessOutput().Format, FormatJSON); }

}  // namespace
