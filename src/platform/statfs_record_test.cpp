/*
 * Checks how mounted-file-system records are decoded and how the listing and usage logic uses
 * them, with a fake in place of the two system calls, so the results don't depend on what the
 * machine has mounted. Tables of input and expected text drive the two text functions. The disk
 * tests fill the fake's mounts and its interruption settings first, then make the call and compare
 * entries, figures and error numbers.
 */
#include "platform/statfs_record.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_statfs.h"

namespace platform {
namespace {

// Input longer than the field is cut at `size`, and shorter input leaves zeros behind it. Sixteen
// bytes in a field of 16 therefore leave no terminating NUL, so the reader has to stop at the
// field's end.
std::vector<unsigned char> Field(const std::string& bytes, size_t size) {
  std::vector<unsigned char> field(size, 0);
  std::memcpy(field.data(), bytes.data(), std::min(bytes.size(), size));
  return field;
}

TEST(FieldText, NamesInFixedFields) {
  struct Case {
    std::string bytes;  // the start of the field; the rest is NUL
    size_t size;
    std::string want;
  };
  // The explicit lengths keep NUL bytes inside the strings. Without the 5, "ab\0cd" would end at
  // "ab" and the row would no longer show that text after a NUL is dropped.
  const Case cases[] = {
      {std::string("\0\0hfs", 5), 16, "hfs"},
      {std::string("ab\0cd", 5), 16, "ab"},
      {std::string(16, 'x'), 16, std::string(16, 'x')},
      {std::string(1024, 'y'), 1024, std::string(1024, 'y')},
      {std::string(15, '\0') + "z", 16, "z"},
      {std::string("/Volumes/Tom & Jerry"), 1024, "/Volumes/Tom & Jerry"},
      {std::string("\xff\xfe"), 16, "\xff\xfe"},  // taken as they are
      {"", 16, ""},                               // nothing but NUL bytes
      {"", 1024, ""},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> field = Field(c.bytes, c.size);
    EXPECT_EQ(fieldText(field.data(), c.size), c.want) << "field of " << c.size << " starting " << c.bytes;
  }
}

TEST(MountOptionsText, FlagWordsInTheirOrder) {
  // The words don't follow the bit values: nodev is 0x10 and noatime 0x10000000, yet noatime comes
  // first.
  const struct {
    uint32_t flags;
    const char* want;
  } cases[] = {
      {0, "rw"},
      {kMntRdonly, "ro"},
      {kMntNodev, "rw,nodev"},
      {kMntNoatime | kMntNodev, "rw,noatime,nodev"},
      {kMntRdonly | kMntSynchronous | kMntNoexec | kMntNosuid | kMntUnion | kMntAsync | kMntDontbrowse |
           kMntAutomounted | kMntJournaled | kMntMultilabel | kMntNoatime | kMntNodev,
       "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,multilabel,noatime,nodev"},
      {0xFFFFFFFFu, "ro,sync,noexec,nosuid,union,async,nobrowse,automounted,journaled,multilabel,noatime,nodev"},
      {0x00001000, "rw"},  // MNT_LOCAL
      {0x00004000, "rw"},  // MNT_ROOTFS
      {kMntRdonly | kMntNosuid | kMntJournaled, "ro,nosuid,journaled"},
      {kMntNodev | kMntUnion | kMntDontbrowse, "rw,union,nobrowse,nodev"},
  };
  for (const auto& c : cases) EXPECT_EQ(mountOptionsText(c.flags), c.want) << std::hex << c.flags;
}

TEST(StatfsDisks, OnlyFilledSlotsAreListed) {
  // Unmounted between the calls: two counted, one filled.
  FakeStatfs sys = TwoVolumes();
  sys.changes_between_calls = true;
  // The survivor is the second mount, so a listing taken from the first state would show the wrong
  // device.
  sys.mounted_later = {sys.mounted[1]};
  Fallible<std::vector<PartitionEntry>> entries = List(sys);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Device, "devfs");
  EXPECT_EQ((*entries)[0].Mountpoint, "/dev");

  // Mounted between the calls: not counted, so not listed.
  FakeStatfs grown = TwoVolumes();
  grown.changes_between_calls = true;
  grown.mounted_later = grown.mounted;
  grown.mounted_later.push_back({"map auto_home", "/System/Volumes/Data/home", "autofs", kMntAutomounted, 4, 0, 0});
  // The count now sees one mount while three exist at the second call, so the buffer has room for
  // one record.
  grown.mounted.pop_back();
  entries = List(grown);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Mountpoint, "/");
}

TEST(StatfsDisks, InterruptedCallsAreRetried) {
  FakeStatfs sys = TwoVolumes();
  sys.interruptions = 1;
  Fallible<std::vector<PartitionEntry>> entries = List(sys);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u);
}

TEST(StatfsPathUsage, FiguresAndFailures) {
  FakeStatfs sys;
  // A block size at the top of its 32 bits must not wrap.
  sys.mounted = {{"/dev/disk2", "/Volumes/Big", "hfs", 0, 0xFFFFFFFFu, 3, 2}};
  StatfsDisks disks(sys);
  UsageFigures usage;
  ASSERT_EQ(disks.PathUsage("/Volumes/Big", &usage), 0);
  // The product is 12884901885, which needs 34 bits; 32-bit arithmetic would give 0xFFFFFFFD.
  EXPECT_EQ(usage.Total, 3ull * 0xFFFFFFFFull);
  EXPECT_EQ(usage.Free, 2ull * 0xFFFFFFFFull);

  EXPECT_EQ(disks.PathUsage("/missing", &usage), ENOENT);

  // The 15 bytes hold a NUL after "/Volumes/Big". Passed on as a C string, the path would be cut
  // there and answer for another place, so the unchanged call count matters as much as EINVAL.
  int before = sys.statfs_calls;
  EXPECT_EQ(disks.PathUsage(std::string("/Volumes/Big\0/x", 15), &usage), EINVAL);
  EXPECT_EQ(sys.statfs_calls, before);

  // An interrupted statfs is made again.
  sys.statfs_interruptions = 2;
  ASSERT_EQ(disks.PathUsage("/Volumes/Big", &usage), 0);
  EXPECT_EQ(usage.Free, 2ull * 0xFFFFFFFFull);
  EXPECT_EQ(sys.statfs_interruptions, 0);
}

TEST(StatfsRecord, ReadsAnUnalignedRecord) {
  // Three spare bytes push the record off its natural alignment. The block count has eight
  // different bytes, so a swapped or lost half would show.
  std::vector<unsigned char> buffer(kStatfsRecordSize + 3, 0);
  FakeMount m{"/dev/disk3s1", "/Volumes/USB", "msdos", kMntNosuid, 512, 0x1122334455667788ull, 9};
  FillRecord(buffer.data() + 3, m);
  StatfsRecord record(buffer.data() + 3);
  EXPECT_EQ(record.Bsize(), 512u);
  EXPECT_EQ(record.Blocks(), 0x1122334455667788ull);
  EXPECT_EQ(record.Bavail(), 9u);
  EXPECT_EQ(record.Flags(), kMntNosuid);
  EXPECT_EQ(record.Fstypename(), "msdos");
  EXPECT_EQ(record.Mntonname(), "/Volumes/USB");
  EXPECT_EQ(record.Mntfromname(), "/dev/disk3s1");
}

}  // namespace
}  // namespace platform
