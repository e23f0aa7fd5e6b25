/*
 * Pins the exact bytes produced by the escaping, the writer and the indenter. Escaping and
 * indentation use tables of input and expected text, while the writer tests make calls in document
 * order and compare the whole result. Expected JSON is mostly written as raw literals, so its
 * backslashes appear as they do in the output.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace {

std::string Quoted(std::string_view s) {
  // Starts empty because AppendJsonString adds to what is already there.
  std::string out;
  AppendJsonString(out, s);
  return out;
}

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonString, EscapesByTheTable) {
  const EscapeCase cases[] = {
      {"", R"("")"},
      {"plain /path", R"("plain /path")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string(1, '\0'), R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"/Volumes/Tom & Jerry", R"("/Volumes/Tom \u0026 Jerry")"},
      {"<b>", R"("\u003cb\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},  // solidus stays
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // euro sign, 3 bytes
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // 4-byte emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},           // a real U+FFFD is copied
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(Quoted(c.input), c.expected) << c.expected;
}

// Once a lead byte is rejected, its continuation bytes are tried alone and rejected too, so the
// three surrogate bytes give three replacements.
TEST(JsonString, ReplacesInvalidUtf8ByteByByte) {
  const EscapeCase cases[] = {
      {"ok\xffx", R"("ok\ufffdx")"},
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},      // 3-byte sequence missing its last byte
      {"\xe2\x82", R"("\ufffd\ufffd")"},        // truncated at the end
      {"\xc0\xaf", R"("\ufffd\ufffd")"},        // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80", R"("\ufffd")"},                  // lone continuation byte
      {"\xf5", R"("\ufffd")"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(Quoted(c.input), c.expected) << c.expected;
}

TEST(JsonString, SixteenNulsAreSixteenEscapes) {
  std::string expected = "\"";
  for (int i = 0; i < 16; ++i) expected += "\\u0000";
  expected += "\"";
  // The explicit count makes the NULs part of the text; the result is 16 escapes of six bytes plus
  // two quotes, 98 bytes.
  EXPECT_EQ(Quoted(std::string(16, '\0')), expected);
}

TEST(JsonWriter, WritesMembersInOrderWithCommas) {
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.Uint(0);
  w.Key("b");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  // Empty containers as array elements check that closing one makes the next sibling take a comma,
  // although nothing was written inside.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("c");
  w.String("x");
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":0,"b":[true,null,{},[]],"c":"x"})");
}

TEST(JsonWriter, WritesLargestUnsignedInFull) {
  JsonWriter w;
  // This is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly.
  w.Uint(18446744073709551615ull);
  EXPECT_EQ(w.text(), "18446744073709551615");
}

struct Item {
  uint64_t n;
};
// The list template finds this overload through its argument's namespace when it is instantiated,
// so it must stay in the same namespace as Item.
void WriteJson(JsonWriter& w, const Item& item) { w.Uint(item.n); }

TEST(JsonWriter, ListIsArrayInOrderAndEmptyListIsNull) {
  JsonWriter w;
  // The outer array is opened by hand so that both lists land in one text and the comma before
  // null is checked.
  w.BeginArray();
  WriteJson(w, std::vector<Item>{{3}, {1}, {2}});
  WriteJson(w, std::vector<Item>{});
  w.EndArray();
  EXPECT_EQ(w.text(), "[[3,1,2],null]");
}

TEST(Indent, LaysOutTokenByToken) {
  // In the last case the string ends with an escaped backslash followed by the real closing quote;
  // taking that quote for an escaped one would leave the final brace inside the string.
  const EscapeCase cases[] = {
      {R"({"result":null,"error":{"Op":"chown","Path":"/x","Err":1},"success":false})",
       "{\n  \"result\": null,\n  \"error\": {\n    \"Op\": \"chown\",\n    \"Path\": \"/x\",\n"
       "    \"Err\": 1\n  },\n  \"success\": false\n}"},
      {R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}"},
      {R"([[1,2],[]])", "[\n  [\n    1,\n    2\n  ],\n  []\n]"},
      {"{}", "{}"},
      // Bytes inside strings are untouched, escaped quotes included.
      {R"({"k:{,[":"a\",b:{}[]\\"})", "{\n  \"k:{,[\": \"a\\\",b:{}[]\\\\\"\n}"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(Indent(c.input), c.expected) << c.input;
}

}  // namespace
