// The test-only JSON reader must itself tell good documents from bad.
#include "json_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonReader, ReadsTheToolsDocuments) {
  std::optional<JsonValue> doc = ParseJson(
      "{\n  \"result\": [{\"a\":\"x\\u0000\\u0026\\\\\\\"\\n\\ud83d\\ude00\",\"n\":18446744073709551615}],"
      "\"error\": null, \"success\": true}\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Keys(), (std::vector<std::string>{"result", "error", "success"}));
  const JsonValue& element = doc->Find("result")->elements.at(0);
  // The explicit length 10 keeps the bytes after the embedded NUL: six single bytes, then the
  // surrogate pair d83d de00 joined into one four-byte UTF-8 character.
  EXPECT_EQ(element.Find("a")->text, std::string("x\0&\\\"\n\xf0\x9f\x98\x80", 10));
  EXPECT_EQ(element.Find("n")->number, UINT64_MAX);
  EXPECT_EQ(doc->Find("error")->kind, JsonValue::kNull);
  EXPECT_TRUE(doc->Find("success")->boolean);
  EXPECT_EQ(doc->Find("missing"), nullptr);
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  // Some of these are valid JSON that the reader still refuses: 1.5 and -1 are not unsigned
  // integers, and 18446744073709551616 is one past UINT64_MAX. The raw tab and the lone low
  // surrogate must fail inside strings.
  for (const char* text : {"", "{", "{\"a\":1,}", "[1,]", "01", "1.5", "-1", "18446744073709551616", "\"a\tb\"",
                           "\"\\x\"", "\"\\udc00\"", "{\"a\" 1}", "{} {}", "nul", "[\"a\"", "{1:2}"}) {
    EXPECT_FALSE(ParseJson(text)) << text;
  }
}

}  // namespace
