#include "ownership/path_elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each element as "TEXT", with "/" when separators follow it and "$" when
// it is the last.
std::vector<std::string> Elements(std::string_view text) {
  std::vector<std::string> got;
  PathElements elements(text);
  PathElement e;
  while (elements.Next(&e)) {
    EXPECT_EQ(text.substr(e.Begin, e.End - e.Begin), elements.Text(e));
    got.push_back(std::string(elements.Text(e)) + (e.Trailing ? "/" : "") + (e.Last ? "$" : ""));
  }
  return got;
}

}  // namespace

TEST(PathElements, RunsOfSeparatorsCountAsOne) {
  const struct {
    const char* text;
    std::vector<std::string> elements;
  } cases[] = {
      {"", {}},
      {"/", {}},
      {"///", {}},
      {"a", {"a$"}},
      {"/a", {"a$"}},
      {"a/", {"a/$"}},
      {"//a//", {"a/$"}},
      {"/a/b/c", {"a/", "b/", "c$"}},
      {"a//b", {"a/", "b$"}},
      // "." and ".." are elements like any other; no reduction here.
      {"./a/../b/.", {"./", "a/", "../", "b/", ".$"}},
      {"ab/cd//", {"ab/", "cd/$"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Elements(c.text), c.elements) << "text \"" << c.text << "\"";
}

TEST(PathElements, OffsetsAreTheText) {
  // The offsets count from the text's own start, leading separators
  // included, so that a caller can cut the text before an element.
  PathElements elements("//ab///c");
  PathElement e;
  ASSERT_TRUE(elements.Next(&e));
  EXPECT_EQ(e.Begin, 2u);
  EXPECT_EQ(e.End, 4u);
  ASSERT_TRUE(elements.Next(&e));
  EXPECT_EQ(e.Begin, 7u);
  EXPECT_EQ(e.End, 8u);
  EXPECT_FALSE(elements.Next(&e));
  EXPECT_FALSE(elements.Next(&e));
}
