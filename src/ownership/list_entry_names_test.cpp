#include "ownership/list_entry_names.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_fs.h"

namespace {

// The names listed, in the order handed out, by a plain listing and by one
// that examines (its records in buffers of 7), which must agree; each
// record's file id must be its file's.
std::vector<std::string> ListedNames(const std::vector<std::string>& created) {
  std::vector<std::string> out[2];
  for (const bool bulk : {false, true}) {
    FakeFileSystem fs;
    fs.bulk_listing = bulk;
    fs.bulk_records = 7;
    fs.AddDir("/d");
    for (const std::string& n : created) fs.AddFile("/d/" + n);
    platform::FileInfo info;
    EXPECT_EQ(fs.StatAt(platform::kAtCwd, "/d", &info), 0);
    OpenFd dir;
    EXPECT_EQ(OpenExamined(fs, platform::kAtCwd, "/d", info, false, &dir), 0);
    Listing listing;
    EXPECT_FALSE(listEntryNames(fs, dir.Get(), info.Dev, "/d", &listing));
    for (const ListedName& n : listing.Names) {
      out[bulk].emplace_back(listing.Name(n));
      if (!bulk) continue;
      platform::FileInfo file;
      EXPECT_EQ(fs.StatAt(platform::kAtCwd, "/d/" + out[bulk].back(), &file), 0);
      EXPECT_EQ(n.Kind, platform::EntryKind::File);
      EXPECT_EQ(listing.RecordId(n), file.Ino) << out[bulk].back();
    }
  }
  EXPECT_EQ(out[0], out[1]);
  return out[0];
}

// A record keeps its file id beside its name, in 4 bytes or in 8 when it
// needs them; an entry of another device than the directory's, or one the
// record calls a device or a socket, keeps none and is examined later.
TEST(listEntryNames, RecordsKeepTheirFileIds) {
  FakeFileSystem fs;
  fs.bulk_listing = true;
  fs.AddDir("/d");
  fs.AddFile("/d/small");
  fs.SetIdentity("/d/small", 1, 0xFFFFFFFFu);
  fs.AddFile("/d/wide");
  fs.SetIdentity("/d/wide", 1, 0x100000001u);
  fs.AddLink("/d/link", "/elsewhere");
  fs.SetIdentity("/d/link", 1, 77);
  fs.AddFile("/d/mounted");
  fs.SetIdentity("/d/mounted", 9, 5);
  fs.AddDevice("/d/null");
  fs.AddSocket("/d/sock");
  fs.AddDir("/d/sub");
  platform::FileInfo info;
  ASSERT_EQ(fs.StatAt(platform::kAtCwd, "/d", &info), 0);
  OpenFd dir;
  ASSERT_EQ(OpenExamined(fs, platform::kAtCwd, "/d", info, false, &dir), 0);
  Listing listing;
  ASSERT_FALSE(listEntryNames(fs, dir.Get(), info.Dev, "/d", &listing));
  const struct {
    const char* name;
    platform::EntryKind kind;
    uint8_t id_bytes;
    uint64_t id;
  } expected[] = {
      {"link", platform::EntryKind::Link, 4, 77},
      {"mounted", platform::EntryKind::Other, 0, 0},
      {"null", platform::EntryKind::Special, 0, 0},
      {"small", platform::EntryKind::File, 4, 0xFFFFFFFFu},
      {"sock", platform::EntryKind::Special, 0, 0},
      {"sub", platform::EntryKind::Directory, 0, 0},
      {"wide", platform::EntryKind::File, 8, 0x100000001u},
  };
  ASSERT_EQ(listing.Names.size(), sizeof expected / sizeof expected[0]);
  for (size_t i = 0; i < listing.Names.size(); ++i) {
    const ListedName& n = listing.Names[i];
    EXPECT_EQ(listing.Name(n), expected[i].name);
    EXPECT_EQ(n.Kind, expected[i].kind) << expected[i].name;
    EXPECT_EQ(n.IdBytes, expected[i].id_bytes) << expected[i].name;
    if (n.IdBytes != 0) {
      EXPECT_EQ(listing.RecordId(n), expected[i].id) << expected[i].name;
    }
  }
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
