#include "ownership/dir_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(DirLevels, OutermostFirstAsTheTextSpellsThem) {
  const struct {
    const char* path;
    std::vector<std::string> levels;
  } cases[] = {
      {"/a/b/c", {"/a", "/a/b", "/a/b/c"}},
      {"/x", {"/x"}},
      {"x", {"x"}},
      {"", {""}},
      {"/", {"/"}},
      {"///", {"///"}},
      // One separator goes with the element; the rest stay in the level.
      {"a//b", {"a/", "a//b"}},
      {"a///b", {"a//", "a///b"}},
      {"//a", {"/", "//a"}},
      {"///a", {"//", "///a"}},
      // Trailing separators are no level of their own.
      {"/a/b//", {"/a", "/a/b//"}},
      {"a/b/", {"a", "a/b/"}},
      // "." and ".." are levels like any other element.
      {"a/../b", {"a", "a/..", "a/../b"}},
      {"./a", {".", "./a"}},
      {"/a/./b/.", {"/a", "/a/.", "/a/./b", "/a/./b/."}},
      {"ab/cd/ef", {"ab", "ab/cd", "ab/cd/ef"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (size_t n : DirLevels(c.path)) got.push_back(std::string(c.path).substr(0, n));
    EXPECT_EQ(got, c.levels) << "path \"" << c.path << "\"";
  }
}

TEST(DirLevels, EveryLevelOfALongPath) {
  std::string path;
  for (int i = 0; i < 100000; ++i) path += "/a";
  std::vector<size_t> levels = DirLevels(path);
  ASSERT_EQ(levels.size(), 100000u);
  for (size_t k = 0; k < levels.size(); ++k) ASSERT_EQ(levels[k], 2 * (k + 1)) << k;
}
