// The real platform operations on the machine the tests run on.
#include "platform/disks.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace platform {
namespace {

// Gives -1 for a success or a failure without an error number; no expected value equals it, so
// both show as mismatches.
int ErrnoOf(const Fallible<UsageFigures>& usage) {
  if (usage.ok() || usage.failure().AsErrno() == nullptr) return -1;
  return usage.failure().AsErrno()->Err;
}

TEST(PathUsage, FailuresCarryTheSystemNumber) {
  char file[] = "/tmp/fsops-usage-XXXXXX";
  int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  // The explicit lengths keep the NUL bytes: without the 6, "/\0/etc" would shrink to "/" and
  // succeed.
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
  for (const auto& c : cases) EXPECT_EQ(ErrnoOf(pathUsage(c.path)), c.err) << c.path;

  Fallible<UsageFigures> ofFile = pathUsage(file);
  // Removed before the assertions, since a failed ASSERT_TRUE returns at once and would leave the
  // file behind.
  unlink(file);
  ASSERT_TRUE(ofFile.ok());
  EXPECT_GT(ofFile->Total, 0u);
  EXPECT_LE(ofFile->Free, ofFile->Total);
}

TEST(ListPartitions, TheRootIsListedWhateverAll) {
  Fallible<std::vector<PartitionEntry>> some = listPartitions(false);
  Fallible<std::vector<PartitionEntry>> all = listPartitions(true);
  ASSERT_TRUE(some.ok());
  ASSERT_TRUE(all.ok());
  // Differing sizes must end the test here, because the loop indexes both lists with one counter.
  ASSERT_EQ(some->size(), all->size());
  bool root = false;
  for (size_t i = 0; i < some->size(); ++i) {
    const PartitionEntry& a = (*some)[i];
    const PartitionEntry& b = (*all)[i];
    EXPECT_EQ(a.Device, b.Device);
    EXPECT_EQ(a.Mountpoint, b.Mountpoint);
    EXPECT_EQ(a.Fstype, b.Fstype);
    EXPECT_EQ(a.Opts, b.Opts);
    // rfind from position 0 matches only at the start: "rw,nosuid" passes, "nosuid,rw" does not.
    EXPECT_TRUE(a.Opts.rfind("rw", 0) == 0 || a.Opts.rfind("ro", 0) == 0) << a.Opts;
    root = root || a.Mountpoint == "/";
  }
  EXPECT_TRUE(root);
}

}  // namespace
}  // namespace platform
