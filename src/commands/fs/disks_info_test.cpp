#include "commands/fs/disks_info.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/fs/disk_usage.h"

namespace {

using platform::PartitionEntry;
using platform::UsageFigures;

// A substitute platform that records what it is asked.
struct FakeDisks : platform::Disks {
  std::vector<PartitionEntry> listing;
  int listingErr = 0;  // the listing's answer
  // Figures per path; each query answers with the next of its list, so a
  // reused answer shows up. A path with no list fails with EACCES.
  std::map<std::string, std::vector<UsageFigures>> figures;
  int listCalls = 0;
  std::vector<std::string> usageCalls;

  int ListPartitions(std::vector<PartitionEntry>* entries) override {
    ++listCalls;
    if (listingErr != 0) return listingErr;
    *entries = listing;
    return 0;
  }
  int PathUsage(const std::string& path, UsageFigures* usage) override {
    size_t asked = 0;
    for (const std::string& p : usageCalls) asked += p == path;
    usageCalls.push_back(path);
    auto it = figures.find(path);
    if (it == figures.end() || it->second.empty()) return EACCES;
    *usage = it->second[std::min(asked, it->second.size() - 1)];
    return 0;
  }
};

std::string Document(const Command& command, const Args& args) { return command.Run(args).String(); }

TEST(GetDisksInfo, FreshUsagePerEntryInListingOrder) {
  FakeDisks fake;
  // Not sorted, one mount point twice, one entry whose query fails.
  fake.listing = std::vector<PartitionEntry>{
      {"/dev/sdb1", "/srv", "xfs", "rw,noatime"},
      {"/dev/sda1", "/", "ext4", "rw"},
      {"overlay", "/srv", "overlay", "ro"},
      {"secret", "/root/locked", "tmpfs", "rw,nodev"},
  };
  fake.figures["/srv"] = {{100, 10}, {300, 30}};
  fake.figures["/"] = {{800, 200}};
  Fallible<std::vector<diskInfo>> info = getDisksInfo(fake);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(fake.usageCalls, (std::vector<std::string>{"/srv", "/", "/srv", "/root/locked"}));
  ASSERT_EQ(info->size(), 4u);
  const struct {
    const char* device;
    uint64_t free;
    const char* fstype;
    uint64_t full;
    const char* mount;
    const char* opts;
  } want[] = {
      {"/dev/sdb1", 10, "xfs", 100, "/srv", "rw,noatime"},
      {"/dev/sda1", 200, "ext4", 800, "/", "rw"},
      {"overlay", 30, "overlay", 300, "/srv", "ro"},
      {"secret", 0, "tmpfs", 0, "/root/locked", "rw,nodev"},
  };
  for (size_t i = 0; i < info->size(); ++i) {
    const diskInfo& d = (*info)[i];
    EXPECT_EQ(d.Device, want[i].device) << i;
    EXPECT_EQ(d.FreeSize, want[i].free) << i;
    EXPECT_EQ(d.Fstype, want[i].fstype) << i;
    EXPECT_EQ(d.FullSize, want[i].full) << i;
    EXPECT_EQ(d.Mountpoint, want[i].mount) << i;
    EXPECT_EQ(d.Opts, want[i].opts) << i;
  }
}

// The command accepts --all and ignores it: the platform is asked the same.
TEST(GetDisksInfo, AllIsAcceptedAndChangesNothing) {
  for (const Args& args : {Args{}, Args{"--all"}, Args{"--all=false"}, Args{"-all=1", "extra"}}) {
    FakeDisks fake;
    fake.listing = std::vector<PartitionEntry>{{"tmpfs", "/run", "tmpfs", "rw,nosuid,nodev"}};
    fake.figures["/run"] = {{4096, 1024}};
    EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), args),
              "{\"result\":[{\"device\":\"tmpfs\",\"freeSize\":1024,\"fileSystem\":\"tmpfs\",\"fullSize\":4096,"
              "\"mount\":\"/run\",\"advancedInfo\":\"rw,nosuid,nodev\"}],\"error\":null,\"success\":true}");
    EXPECT_EQ(fake.listCalls, 1);
    EXPECT_EQ(fake.usageCalls, std::vector<std::string>{"/run"});
  }
}

TEST(GetDisksInfo, FailingListingFailsAsAWhole) {
  FakeDisks fake;
  fake.listing = {{"/dev/sda1", "/", "ext4", "rw"}};  // not to be read
  fake.listingErr = EIO;
  fake.figures["/"] = {{1, 1}};
  Fallible<std::vector<diskInfo>> info = getDisksInfo(fake);
  ASSERT_FALSE(info.ok());
  ASSERT_NE(info.failure().AsErrno(), nullptr);
  EXPECT_EQ(info.failure().AsErrno()->Err, EIO);
  EXPECT_TRUE(fake.usageCalls.empty());
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}), "{\"result\":null,\"error\":5,\"success\":false}");
}

TEST(GetDisksInfo, EmptyListingIsNull) {
  FakeDisks fake;
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}), "{\"result\":null,\"error\":null,\"success\":true}");
}

TEST(GetDisksInfo, TextsAndSizesAsWritten) {
  FakeDisks fake;
  fake.listing = std::vector<PartitionEntry>{{std::string("a\0b", 3), "/Volumes/Tom & Jerry", "", "rw"}};
  fake.figures["/Volumes/Tom & Jerry"] = {{UINT64_MAX, 0}};
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}),
            "{\"result\":[{\"device\":\"a\\u0000b\",\"freeSize\":0,\"fileSystem\":\"\",\"fullSize\":"
            "18446744073709551615,\"mount\":\"/Volumes/Tom \\u0026 Jerry\",\"advancedInfo\":\"rw\"}],"
            "\"error\":null,\"success\":true}");
}

TEST(GetDiskUsage, PathGoesThroughUnchanged) {
  const struct {
    Args args;
    std::string path;  // what the platform is asked
  } cases[] = {
      {{"--path", "/"}, "/"},
      {{"--path", "a/../b/"}, "a/../b/"},
      {{}, ""},
      {{"--path="}, ""},
      {{"/"}, ""},  // not an option: parsing stops there
      {{"--path", "/x", "--path", "/y"}, "/y"},
      {{"-path=/z", "extra", "--path", "/ignored"}, "/z"},
      {{"--path", "--"}, "--"},
  };
  for (const auto& c : cases) {
    FakeDisks fake;
    fake.figures[c.path] = {{800, 200}};
    EXPECT_EQ(Document(CreateGetDiskUsageCommand(fake), c.args),
              "{\"result\":{\"freeSize\":200,\"fullSize\":800},\"error\":null,\"success\":true}")
        << c.path;
    EXPECT_EQ(fake.usageCalls, std::vector<std::string>{c.path});
    EXPECT_EQ(fake.listCalls, 0);
  }
}

TEST(GetDiskUsage, FailureIsTheErrnoUnchanged) {
  FakeDisks fake;
  Fallible<UsageInfo> usage = getDiskUsage("/root/x", fake);
  ASSERT_FALSE(usage.ok());
  ASSERT_NE(usage.failure().AsErrno(), nullptr);
  EXPECT_EQ(usage.failure().AsErrno()->Err, EACCES);
  EXPECT_EQ(Document(CreateGetDiskUsageCommand(fake), {"--path", "/root/x"}),
            "{\"result\":null,\"error\":13,\"success\":false}");
}

}  // namespace
