/*
 * Runs a table of inputs through cleanPath: empty and root paths, repeated slashes, "." and ".."
 * in various positions, and names that merely begin with dots and must be kept.
 */
#include "ownership/clean_path.h"

#include <gtest/gtest.h>

TEST(CleanPath, ReducesLexically) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"//", "/"},
      {"/d", "/d"},
      {"/d/", "/d"},
      {"/d/./", "/d"},
      {"/d/.", "/d"},
      {"/d/x/..", "/d"},
      {"/d/x/../a", "/d/a"},
      {"a//b", "a/b"},
      {"a///b//", "a/b"},
      {"/..", "/"},
      {"/../..", "/"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"..", ".."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"./a/./b/.", "a/b"},
      {"...", "..."},
      {"/a/.../b", "/a/.../b"},
      {".a/..b", ".a/..b"},
      {"a/./../b", "b"},
      {"/d/./a", "/d/a"},
      {"./a", "a"},
  };
  // Several inputs share one result, such as "/d", so the message carries the input to tell the
  // rows apart.
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input \"" << c.in << "\"";
}
