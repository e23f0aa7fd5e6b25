// The real platform operations on the machine the tests run on.
#include "platform/mounts.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "system_calls.h"

namespace platform {
namespace {

// The regular file gives the ENOTDIR case a parent that is no directory, and later serves as a
// path that must succeed.
TEST(PathUsage, FailuresCarryTheSystemNumber) {
  char file[] = "/tmp/fsops-usage-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_TRUE(Succeeds(fd));
  close(fd);
  // The explicit lengths keep the NUL bytes in the strings. Built from the bare literal, the
  // fourth path would end at "/" and succeed.
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {"", ENOENT},
      {"/nonexistent-fsops-path/x", ENOENT},
      {std::string(file) + "/below", ENOTDIR},
      {std::string("/\0/etc", 6), EINVAL},
      {std::string("\0", 1), EINVAL},
  };
  Disks& disks = SystemDisks();
  for (const auto& c : cases) {
    UsageFigures usage;
    EXPECT_EQ(disks.PathUsage(c.path, &usage), c.err) << c.path;
  }

  UsageFigures of_file;
  int err = disks.PathUsage(file, &of_file);
  // Removed before the assertion, which would otherwise leave the file behind when it fails.
  unlink(file);
  ASSERT_EQ(err, 0);
  EXPECT_GT(of_file.Total, 0u);
  EXPECT_LE(of_file.Free, of_file.Total);
}

// Listed twice, the same: the listing replaces what the vector held.
TEST(ListPartitions, TheRootIsListedAndTheListingRepeats) {
  Disks& disks = SystemDisks();
  std::vector<PartitionEntry> some, again;
  ASSERT_EQ(disks.ListPartitions(&some), 0);
  ASSERT_EQ(disks.ListPartitions(&again), 0);
  // The second call gets a vector that is already filled; a listing that appended would double its
  // size and fail the comparison below. The test needs the mount table to stay unchanged
  // meanwhile.
  ASSERT_EQ(disks.ListPartitions(&again), 0);
  // Fatal on a mismatch, since the loop indexes both vectors by the size of the first.
  ASSERT_EQ(some.size(), again.size());
  bool root = false;
  for (size_t i = 0; i < some.size(); ++i) {
    const PartitionEntry& a = some[i];
    const PartitionEntry& b = again[i];
    EXPECT_EQ(a.Device, b.Device);
    EXPECT_EQ(a.Mountpoint, b.Mountpoint);
    EXPECT_EQ(a.Fstype, b.Fstype);
    EXPECT_EQ(a.Opts, b.Opts);
    EXPECT_TRUE(a.Opts.rfind("rw", 0) == 0 || a.Opts.rfind("ro", 0) == 0) << a.Opts;
    root = root || a.Mountpoint == "/";
  }
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace platform
