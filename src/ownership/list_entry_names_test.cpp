#include "ownership/list_entry_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_fs.h"

namespace {

std::vector<std::string> ListedNames(const std::vector<std::string>& created) {
  FakeFileSystem fs;
  fs.AddDir("/d");
  for (const std::string& n : created) fs.AddFile("/d/" + n);
  platform::FileInfo info;
  EXPECT_EQ(fs.StatAt(platform::kAtCwd, "/d", &info), 0);
  OpenFd dir;
  EXPECT_EQ(OpenExamined(fs, platform::kAtCwd, "/d", info, false, &dir), 0);
  Listing listing;
  EXPECT_FALSE(listEntryNames(fs, dir.Get(), "/d", &listing));
  std::vector<std::string> names;
  for (const ListedName& n : listing.Names) names.emplace_back(listing.Name(n));
  return names;
}

TEST(listEntryNames, SortsAsUnsignedBytesWhateverTheLengths) {
  // Names that tie on their first 8 bytes, prefixes of each other, exactly 8
  // bytes long, and bytes above 0x7f, which sort after every ASCII byte.
  std::vector<std::string> sorted = {
      "B",         "a",          "abcdefg",    "abcdefgh",    "abcdefgh\x01", "abcdefghA",
      "abcdefgha", "abcdefghab", "abcdefgi",   "b",           "file10",       "file100000",
      "file100001", "file2",     "z\x7f",      "z\x80",       "\xc3\xa9",     "\xff",
  };
  std::vector<std::string> created = sorted;
  std::reverse(created.begin(), created.end());
  std::swap(created[1], created[7]);
  EXPECT_EQ(ListedNames(created), sorted);

  // Names that differ only after their first 8 bytes, listed (in reverse
  // creation order) as abcdefgh, abcdefghA, abcdefghz, abcdefghb.
  EXPECT_EQ(ListedNames({"abcdefghb", "abcdefghz", "abcdefghA", "abcdefgh"}),
            (std::vector<std::string>{"abcdefgh", "abcdefghA", "abcdefghb", "abcdefghz"}));
}

TEST(listEntryNames, NamesAcrossManyBlocksKeepTheirBytes) {
  // 3,000 names of 1 to 255 bytes fill blocks of every size; each must read
  // back whole and in order.
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string n = std::to_string(100000 + i);
    n += std::string(static_cast<size_t>((i * 37) % 250), static_cast<char>('a' + i % 26));
    names.push_back(n);
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> created(names.rbegin(), names.rend());
  EXPECT_EQ(ListedNames(created), sorted);
}

}  // namespace
