#include "platform/mountinfo.h"

#include <gtest/gtest.h>

#include <iterator>

namespace platform {
namespace {

TEST(DecodeMountField, OctalEscapes) {
  const struct {
    const char* field;
    std::string want;
  } cases[] = {
      {"/mnt/my\\040disk", "/mnt/my disk"},
      {"a\\011b", "a\tb"},
      {"line\\012break", "line\nbreak"},
      {"back\\134slash", "back\\slash"},
      {"\\134040", "\\040"},  // decoded once, not again
      {"\\101\\102", "AB"},
      {"end\\04", "end\\04"},  // too short to be an escape
      {"\\08x", "\\08x"},      // 8 is not octal
      {"tail\\", "tail\\"},
      {"\\400", "\\400"},  // beyond one byte
      {"\\377", "\xff"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeMountField(c.field), c.want) << c.field;
}

TEST(MountinfoOptionsText, WordsFromEachLevel) {
  const struct {
    const char* mount;
    const char* super;
    const char* want;
  } cases[] = {
      {"rw,relatime", "rw", "rw"},
      {"ro,nosuid,nodev,relatime", "ro,size=4k,mode=755", "ro,nosuid,nodev"},
      {"rw,relatime", "ro", "ro"},                      // read-only file system under a rw mount
      {"ro,relatime", "rw", "ro"},                      // read-only bind mount
      {"rw,relatime", "rw,sync,dirsync", "rw,sync"},    // sync is a file-system flag
      {"rw,nodev,noatime,nosuid,noexec", "rw", "rw,noexec,nosuid,noatime,nodev"},
      {"rw,nodiratime,relatime", "rw", "rw"},           // not noatime
      {"rw", "rw,errors=remount-ro", "rw"},             // whole words only
      {"rw", "rw,noexec,nodev", "rw"},                  // a file system's own option is not a mount flag
      {"rw", "", "rw"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MountinfoOptionsText(c.mount, c.super), c.want) << c.mount << " - " << c.super;
  }
}

TEST(ParseMountinfo, EntriesInKernelOrder) {
  const char fixture[] =
      "28 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "29 28 0:26 / /mnt/my\\040disk ro,nosuid,nodev,relatime - tmpfs tools\\011x ro,size=4k\n"
      "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 propagate_from:2 unbindable - ext3 /dev/root rw,errors=continue\n"
      "this line is not a mount\n"
      "40 28 0:40 / /srv rw,noexec - nfs4 //server/share\\134x rw,sync,vers=4.2\n"
      "41 28 0:41 / /srv rw,nosuid - overlay overlay rw\n"  // mounted over the previous one
      "42 28 0:42 / /no-super rw - ramfs ramfs\n"
      "43 28 0:43 / /back\\134slash rw - tmpfs  rw\n";   // empty source
  std::vector<PartitionEntry> entries = ParseMountinfo(fixture);
  const PartitionEntry want[] = {
      {"/dev/vda", "/", "ext4", "rw"},
      {"tools\tx", "/mnt/my disk", "tmpfs", "ro,nosuid,nodev"},
      {"/dev/root", "/mnt2", "ext3", "rw,noatime"},
      {"//server/share\\x", "/srv", "nfs4", "rw,sync,noexec"},
      {"overlay", "/srv", "overlay", "rw,nosuid"},
      {"ramfs", "/no-super", "ramfs", "rw"},
      {"", "/back\\slash", "tmpfs", "rw"},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Device, want[i].Device) << i;
    EXPECT_EQ(entries[i].Mountpoint, want[i].Mountpoint) << i;
    EXPECT_EQ(entries[i].Fstype, want[i].Fstype) << i;
    EXPECT_EQ(entries[i].Opts, want[i].Opts) << i;
  }
}

TEST(ParseMountinfo, MalformedOrEmptyText) {
  EXPECT_TRUE(ParseMountinfo("").empty());
  EXPECT_TRUE(ParseMountinfo("\n\n").empty());
  // A separator where the fixed fields should be, or nothing after it.
  EXPECT_TRUE(ParseMountinfo("1 2 0:1 / - rw ext4 /dev/x rw\n").empty());
  EXPECT_TRUE(ParseMountinfo("1 2 0:1 / /x rw - ext4\n").empty());
  // The last line needs no line feed.
  std::vector<PartitionEntry> entries = ParseMountinfo("1 2 0:1 / /x rw - ext4 /dev/x rw");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Mountpoint, "/x");
}

}  // namespace
}  // namespace platform
