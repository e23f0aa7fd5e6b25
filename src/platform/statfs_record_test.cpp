#include "platform/statfs_record.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "commands/fs/disks_info.h"
#include "commands/fs/disk_usage.h"

namespace platform {
namespace {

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

// A mounted file system as the fake system reports it.
struct FakeMount {
  std::string from, on, type;
  uint32_t flags = 0;
  uint32_t bsize = 0;
  uint64_t blocks = 0, bavail = 0;
};

// Fills records the way the system lays them out, by byte offset, so the
// record view is checked against the layout rather than against itself.
void FillRecord(unsigned char* record, const FakeMount& m) {
  std::memcpy(record + 0, &m.bsize, 4);
  std::memcpy(record + 8, &m.blocks, 8);
  uint64_t bfree = m.bavail + 7;  // f_bfree, never to be read
  std::memcpy(record + 16, &bfree, 8);
  std::memcpy(record + 24, &m.bavail, 8);
  std::memcpy(record + 64, &m.flags, 4);
  std::memcpy(record + 72, m.type.data(), std::min<size_t>(m.type.size(), 16));
  std::memcpy(record + 88, m.on.data(), std::min<size_t>(m.on.size(), 1024));
  std::memcpy(record + 1112, m.from.data(), std::min<size_t>(m.from.size(), 1024));
}

struct FakeSystem : StatfsCalls {
  std::vector<FakeMount> mounted;
  // What the second getfsstat call sees, when something (un)mounts between.
  std::vector<FakeMount> mountedLater;
  bool changesBetweenCalls = false;
  int failAtCall = 0;  // 1 or 2: that getfsstat call fails with failErrno
  int failErrno = 0;
  int interruptions = 0;  // getfsstat calls that fail with EINTR before any succeeds
  int statfsInterruptions = 0;  // the same for statfs

  int getfsstatCalls = 0;
  std::vector<int> flagsSeen, sizesSeen;
  std::vector<bool> bufferGiven;
  int statfsCalls = 0;
  bool statfsRecordWasZero = true;

  int Getfsstat(void* buf, int bufsize, int flags, int* count) override {
    if (interruptions > 0) {
      --interruptions;
      return EINTR;
    }
    ++getfsstatCalls;
    flagsSeen.push_back(flags);
    sizesSeen.push_back(bufsize);
    bufferGiven.push_back(buf != nullptr);
    if (failAtCall == getfsstatCalls) return failErrno;
    const std::vector<FakeMount>& now = (getfsstatCalls > 1 && changesBetweenCalls) ? mountedLater : mounted;
    if (buf == nullptr) {
      *count = static_cast<int>(now.size());
      return 0;
    }
    size_t room = static_cast<size_t>(bufsize) / kStatfsRecordSize;
    size_t n = std::min(room, now.size());
    for (size_t i = 0; i < n; ++i) FillRecord(static_cast<unsigned char*>(buf) + i * kStatfsRecordSize, now[i]);
    *count = static_cast<int>(n);
    return 0;
  }
  int Statfs(const char* path, void* record) override {
    if (statfsInterruptions > 0) {
      --statfsInterruptions;
      return EINTR;
    }
    ++statfsCalls;
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < kStatfsRecordSize; ++i) {
      if (bytes[i] != 0) statfsRecordWasZero = false;
    }
    for (const FakeMount& m : mounted) {
      if (m.on == path) {
        FillRecord(static_cast<unsigned char*>(record), m);
        return 0;
      }
    }
    return ENOENT;
  }
};

// The listing over the calls, as a value to look at.
Fallible<std::vector<PartitionEntry>> List(FakeSystem& sys) {
  std::vector<PartitionEntry> entries;
  if (int err = StatfsDisks(sys).ListPartitions(&entries)) return Failure::Errno(err);
  return entries;
}

FakeSystem TwoVolumes() {
  FakeSystem sys;
  sys.mounted = {
      {"/dev/disk1s1", "/", "apfs", kMntRdonly | kMntNosuid | kMntJournaled, 4, 200, 50},
      {"devfs", "/dev", "devfs", kMntNodev | kMntUnion | kMntDontbrowse, 2, 188, 0},
  };
  return sys;
}

TEST(StatfsDisks, DocumentsOfTwoVolumes) {
  FakeSystem sys = TwoVolumes();
  StatfsDisks disks(sys);
  EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
            "{\"result\":[{\"device\":\"/dev/disk1s1\",\"freeSize\":200,\"fileSystem\":\"apfs\",\"fullSize\":800,"
            "\"mount\":\"/\",\"advancedInfo\":\"ro,nosuid,journaled\"},{\"device\":\"devfs\",\"freeSize\":0,"
            "\"fileSystem\":\"devfs\",\"fullSize\":376,\"mount\":\"/dev\",\"advancedInfo\":\"rw,union,nobrowse,"
            "nodev\"}],\"error\":null,\"success\":true}");
  EXPECT_EQ(CreateGetDiskUsageCommand(disks).Run({"--path", "/"}).String(),
            "{\"result\":{\"freeSize\":200,\"fullSize\":800},\"error\":null,\"success\":true}");
  // Both listing calls wait for current figures; the second is given room
  // for exactly the counted records.
  EXPECT_EQ(sys.flagsSeen, (std::vector<int>{kMntWait, kMntWait}));
  EXPECT_EQ(sys.sizesSeen, (std::vector<int>{0, 2 * 2168}));
  EXPECT_EQ(sys.bufferGiven, (std::vector<bool>{false, true}));
  EXPECT_EQ(sys.statfsCalls, 3);  // one per listed entry, one for the path
  EXPECT_TRUE(sys.statfsRecordWasZero);
}

TEST(StatfsDisks, NoMountedFileSystem) {
  FakeSystem sys;
  StatfsDisks disks(sys);
  EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
            "{\"result\":null,\"error\":null,\"success\":true}");
  EXPECT_EQ(sys.bufferGiven, (std::vector<bool>{false, false}));
  EXPECT_EQ(sys.sizesSeen, (std::vector<int>{0, 0}));
}

TEST(StatfsDisks, OnlyFilledSlotsAreListed) {
  // Unmounted between the calls: two counted, one filled.
  FakeSystem sys = TwoVolumes();
  sys.changesBetweenCalls = true;
  sys.mountedLater = {sys.mounted[1]};
  Fallible<std::vector<PartitionEntry>> entries = List(sys);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Device, "devfs");
  EXPECT_EQ((*entries)[0].Mountpoint, "/dev");

  // Mounted between the calls: not counted, so not listed.
  FakeSystem grown = TwoVolumes();
  grown.changesBetweenCalls = true;
  grown.mountedLater = grown.mounted;
  grown.mountedLater.push_back({"map auto_home", "/System/Volumes/Data/home", "autofs", kMntAutomounted, 4, 0, 0});
  grown.mounted.pop_back();
  entries = List(grown);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Mountpoint, "/");
}

TEST(StatfsDisks, FailingListingFailsTheCommand) {
  for (int call : {1, 2}) {
    FakeSystem sys = TwoVolumes();
    sys.failAtCall = call;
    sys.failErrno = call == 1 ? EIO : EFAULT;
    Fallible<std::vector<PartitionEntry>> entries = List(sys);
    ASSERT_FALSE(entries.ok()) << "call " << call;
    ASSERT_NE(entries.failure().AsErrno(), nullptr);
    EXPECT_EQ(entries.failure().AsErrno()->Err, sys.failErrno);

    FakeSystem again = TwoVolumes();
    again.failAtCall = call;
    again.failErrno = EPERM;
    StatfsDisks disks(again);
    EXPECT_EQ(CreateGetDisksInfoCommand(disks).Run({}).String(),
              "{\"result\":null,\"error\":1,\"success\":false}");
    EXPECT_EQ(again.statfsCalls, 0);
  }
}

TEST(StatfsDisks, InterruptedCallsAreRetried) {
  FakeSystem sys = TwoVolumes();
  sys.interruptions = 1;
  Fallible<std::vector<PartitionEntry>> entries = List(sys);
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(entries->size(), 2u);
}

TEST(StatfsPathUsage, FiguresAndFailures) {
  FakeSystem sys;
  // A block size at the top of its 32 bits must not wrap.
  sys.mounted = {{"/dev/disk2", "/Volumes/Big", "hfs", 0, 0xFFFFFFFFu, 3, 2}};
  StatfsDisks disks(sys);
  UsageFigures usage;
  ASSERT_EQ(disks.PathUsage("/Volumes/Big", &usage), 0);
  EXPECT_EQ(usage.Total, 3ull * 0xFFFFFFFFull);
  EXPECT_EQ(usage.Free, 2ull * 0xFFFFFFFFull);

  EXPECT_EQ(disks.PathUsage("/missing", &usage), ENOENT);

  int before = sys.statfsCalls;
  EXPECT_EQ(disks.PathUsage(std::string("/Volumes/Big\0/x", 15), &usage), EINVAL);
  EXPECT_EQ(sys.statfsCalls, before);

  // An interrupted statfs is made again.
  sys.statfsInterruptions = 2;
  ASSERT_EQ(disks.PathUsage("/Volumes/Big", &usage), 0);
  EXPECT_EQ(usage.Free, 2ull * 0xFFFFFFFFull);
  EXPECT_EQ(sys.statfsInterruptions, 0);
}

TEST(StatfsRecord, ReadsAnUnalignedRecord) {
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
