/*
 * Checks the disk commands from the platform's answers to the exact JSON text. The first tests use
 * a fake that serves scripted listings and figures and records the paths it is asked for. The
 * later ones put StatfsDisks over a fake of the system calls, so that decoding, the two-call
 * listing and the commands run together. Fakes keep logs of their calls, so each scenario sets up
 * its own.
 */
#include "commands/fs/disks_info.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/fs/disk_usage.h"
#include "fake_disks.h"
#include "fake_statfs.h"

namespace {

using platform::PartitionEntry;
using platform::UsageFigures;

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
  // Figures are total then free, served in order, one per call: the first /srv entry gets 100 and
  // 10, the second 300 and 30. Reusing the first answer would show up as 100 in the third record.
  fake.figures["/srv"] = {{100, 10}, {300, 30}};
  fake.figures["/"] = {{800, 200}};
  Fallible<std::vector<diskInfo>> info = getDisksInfo(fake);
  ASSERT_TRUE(info.ok());
  // /srv is asked for twice, once per entry, and /root/locked is asked for although it has no
  // figures; its record stays in the list with sizes 0.
  EXPECT_EQ(fake.usage_calls, (std::vector<std::string>{"/srv", "/", "/srv", "/root/locked"}));
  // Stops on a wrong count, since the loop below indexes want by the same position.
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
  // The option absent, on, explicitly off, and in the one-dash form with a leftover argument.
  for (const Args& args : {Args{}, Args{"--all"}, Args{"--all=false"}, Args{"-all=1", "extra"}}) {
    FakeDisks fake;
    fake.listing = std::vector<PartitionEntry>{{"tmpfs", "/run", "tmpfs", "rw,nosuid,nodev"}};
    fake.figures["/run"] = {{4096, 1024}};
    EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), args),
              "{\"result\":[{\"device\":\"tmpfs\",\"freeSize\":1024,\"fileSystem\":\"tmpfs\",\"fullSize\":4096,"
              "\"mount\":\"/run\",\"advancedInfo\":\"rw,nosuid,nodev\"}],\"error\":null,\"success\":true}");
    EXPECT_EQ(fake.list_calls, 1);
    EXPECT_EQ(fake.usage_calls, std::vector<std::string>{"/run"});
  }
}

TEST(GetDisksInfo, FailingListingFailsAsAWhole) {
  FakeDisks fake;
  fake.listing = {{"/dev/sda1", "/", "ext4", "rw"}};  // not to be read
  fake.listing_err = EIO;
  // Present so that a query would succeed; usage_calls staying empty shows that none was made
  // after the failed listing.
  fake.figures["/"] = {{1, 1}};
  Fallible<std::vector<diskInfo>> info = getDisksInfo(fake);
  ASSERT_FALSE(info.ok());
  ASSERT_NE(info.failure().AsErrno(), nullptr);
  EXPECT_EQ(info.failure().AsErrno()->Err, EIO);
  EXPECT_TRUE(fake.usage_calls.empty());
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}), "{\"result\":null,\"error\":5,\"success\":false}");
}

// With no entries the result is null rather than []; success true and a null error tell it from a
// failed listing.
TEST(GetDisksInfo, EmptyListingIsNull) {
  FakeDisks fake;
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}), "{\"result\":null,\"error\":null,\"success\":true}");
}

TEST(GetDisksInfo, TextsAndSizesAsWritten) {
  FakeDisks fake;
  // The explicit length 3 keeps the zero byte in the device name, where a plain literal would end
  // after the a. The zero byte and the & must come out escaped, and the empty type as an empty
  // string.
  fake.listing = std::vector<PartitionEntry>{{std::string("a\0b", 3), "/Volumes/Tom & Jerry", "", "rw"}};
  // The largest 64-bit value must come out with all its digits, which a detour through a signed
  // integer or a double would change.
  fake.figures["/Volumes/Tom & Jerry"] = {{UINT64_MAX, 0}};
  EXPECT_EQ(Document(CreateGetDisksInfoCommand(fake), {}),
            "{\"result\":[{\"device\":\"a\\u0000b\",\"freeSize\":0,\"fileSystem\":\"\",\"fullSize\":"
            "18446744073709551615,\"mount\":\"/Volumes/Tom \\u0026 Jerry\",\"advancedInfo\":\"rw\"}],"
            "\"error\":null,\"success\":true}");
}

// The commands over the macOS calls, decoded from records laid out as the
// system lays them out.
TEST(DiskCommandsOverStatfs, DocumentsOfTwoVolumes) {
  platform::FakeStatfs sys = platform::TwoVolumes();
  platform::StatfsDisks disks(sys);
  EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
            "{\"result\":[{\"device\":\"/dev/disk1s1\",\"freeSize\":200,\"fileSystem\":\"apfs\",\"fullSize\":800,"
            "\"mount\":\"/\",\"advancedInfo\":\"ro,nosuid,journaled\"},{\"device\":\"devfs\",\"freeSize\":0,"
            "\"fileSystem\":\"devfs\",\"fullSize\":376,\"mount\":\"/dev\",\"advancedInfo\":\"rw,union,nobrowse,"
            "nodev\"}],\"error\":null,\"success\":true}");
  EXPECT_EQ(CreateGetDiskUsageCommand(disks).Run({"--path", "/"}).String(),
            "{\"result\":{\"freeSize\":200,\"fullSize\":800},\"error\":null,\"success\":true}");
  // Both listing calls wait for current figures; the second is given room
  // for exactly the counted records.
  EXPECT_EQ(sys.flags_seen, (std::vector<int>{platform::kMntWait, platform::kMntWait}));
  // The first call passes size 0 and no buffer to learn the count, 2; the second passes 2 * 2168 =
  // 4336 bytes.
  EXPECT_EQ(sys.sizes_seen, (std::vector<int>{0, 2 * 2168}));
  EXPECT_EQ(sys.buffer_given, (std::vector<bool>{false, true}));
  EXPECT_EQ(sys.statfs_calls, 3);  // one per listed entry, one for the path
  EXPECT_TRUE(sys.statfs_record_was_zero);
}

TEST(DiskCommandsOverStatfs, NoMountedFileSystem) {
  platform::FakeStatfs sys;
  platform::StatfsDisks disks(sys);
  EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
            "{\"result\":null,\"error\":null,\"success\":true}");
  // The second call is still made, but a count of 0 gives it size 0 and no buffer.
  EXPECT_EQ(sys.buffer_given, (std::vector<bool>{false, false}));
  EXPECT_EQ(sys.sizes_seen, (std::vector<int>{0, 0}));
}

TEST(DiskCommandsOverStatfs, FailingListingFailsTheCommand) {
  // Call 1 is the count and call 2 the fill. A different error number for each shows that the
  // number is passed on, not fixed.
  for (int call : {1, 2}) {
    platform::FakeStatfs sys = platform::TwoVolumes();
    sys.fail_at_call = call;
    sys.fail_errno = call == 1 ? EIO : EFAULT;
    Fallible<std::vector<PartitionEntry>> entries = platform::List(sys);
    ASSERT_FALSE(entries.ok()) << "call " << call;
    ASSERT_NE(entries.failure().AsErrno(), nullptr);
    EXPECT_EQ(entries.failure().AsErrno()->Err, sys.fail_errno);

    // A new fake, not the one List has already used, so that the command's own first or second
    // listing call is the one that fails.
    platform::FakeStatfs again = platform::TwoVolumes();
    again.fail_at_call = call;
    again.fail_errno = EPERM;
    platform::StatfsDisks disks(again);
    EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
              "{\"result\":null,\"error\":1,\"success\":false}");
    // No usage lookup follows a failed listing, even when the count had succeeded.
    EXPECT_EQ(again.statfs_calls, 0);
  }
}

}  // namespace
