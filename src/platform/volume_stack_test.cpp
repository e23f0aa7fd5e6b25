// Finding the descriptor's mount in the mount table, and util-linux's
// record of it, from the texts the system writes.
#include "platform/volume_stack.h"

#include <gtest/gtest.h>

namespace {

using platform::FindMount;
using platform::MountRecord;
using platform::UtabSaysUdisks;

const char kMountinfo[] =
    "22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "61 22 0:5 / /dev rw,nosuid - devtmpfs udev rw,size=10k\n"
    "75 22 7:0 / /media/u/My\\040Disk rw,nosuid,nodev shared:40 - ext4 /dev/loop0 rw\n"
    "76 22 7:0 /sub /srv/bound rw - ext4 /dev/loop0 rw\n"
    "not a line of the table\n";

TEST(VolumeStack, FindsTheMountByItsId) {
  const MountRecord m = FindMount(kMountinfo, 75);
  ASSERT_TRUE(m.Found);
  EXPECT_EQ(m.Root, "/");
  EXPECT_EQ(m.Mountpoint, "/media/u/My Disk");  // decoded
  EXPECT_EQ(m.Source, "/dev/loop0");
  const MountRecord bound = FindMount(kMountinfo, 76);
  ASSERT_TRUE(bound.Found);
  EXPECT_EQ(bound.Root, "/sub");
  EXPECT_EQ(FindMount(kMountinfo, 61).Source, "udev");
  // An id that is only a prefix of one, or none at all.
  EXPECT_FALSE(FindMount(kMountinfo, 7).Found);
  EXPECT_FALSE(FindMount(kMountinfo, 99).Found);
  EXPECT_FALSE(FindMount("", 22).Found);
}

// A line is the mount's by its ID where it has one, else by its target and
// root; only udisks's helper mark counts.
TEST(VolumeStack, UtabTellsWhatUdisksMounted) {
  const MountRecord media = FindMount(kMountinfo, 75), bound = FindMount(kMountinfo, 76);
  const struct {
    const char* what;
    const char* utab;
    bool media, bound;
  } cases[] = {
      {"none", "", false, false},
      {"by target and root", "SRC=/dev/loop0 TARGET=/media/u/My\\040Disk ROOT=/ ATTRS=nosuid,uhelper=udisks2\n", true,
       false},
      {"by target, no root given", "SRC=/dev/loop0 TARGET=/media/u/My\\040Disk ATTRS=uhelper=udisks2\n", true, false},
      {"by id", "ID=75 SRC=/dev/loop0 TARGET=/elsewhere ROOT=/ ATTRS=uhelper=udisks2\n", true, false},
      {"another id at the same target", "ID=80 TARGET=/media/u/My\\040Disk ROOT=/ ATTRS=uhelper=udisks2\n", false,
       false},
      {"the bind mount's root", "TARGET=/srv/bound ROOT=/sub ATTRS=uhelper=udisks2\n", false, true},
      {"another root at the target", "TARGET=/srv/bound ROOT=/ ATTRS=uhelper=udisks2\n", false, false},
      {"another helper", "TARGET=/media/u/My\\040Disk ROOT=/ ATTRS=uhelper=other\n", false, false},
      {"udisks's name inside another word", "TARGET=/media/u/My\\040Disk ROOT=/ ATTRS=x-uhelper=udisks2x\n", false,
       false},
      {"the target undecoded", "TARGET=/media/u/My Disk ROOT=/ ATTRS=uhelper=udisks2\n", false, false},
      {"among other lines", "TARGET=/a ROOT=/ ATTRS=loop\nID=76 ATTRS=uhelper=udisks2\n", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UtabSaysUdisks(c.utab, media), c.media) << c.what;
    EXPECT_EQ(UtabSaysUdisks(c.utab, bound), c.bound) << c.what;
  }
}

}  // namespace
