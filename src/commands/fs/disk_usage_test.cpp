/*
 * Runs fs.getDiskUsage over a fake platform and compares whole JSON documents, so key order is
 * checked along with the values. One test follows the path from the options to the platform, the
 * other an error number back to the document.
 */
#include "commands/fs/disk_usage.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_disks.h"

namespace {

std::string Document(const Command& command, const Args& args) { return command.Run(args).String(); }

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
    // Keyed by the exact path expected, total 800 before free 200; a path altered on the way would
    // find no figures.
    fake.figures[c.path] = {{800, 200}};
    EXPECT_EQ(Document(CreateGetDiskUsageCommand(fake), c.args),
              "{\"result\":{\"freeSize\":200,\"fullSize\":800},\"error\":null,\"success\":true}")
        << c.path;
    EXPECT_EQ(fake.usage_calls, std::vector<std::string>{c.path});
    EXPECT_EQ(fake.list_calls, 0);
  }
}

// The fake has no figures for this path and answers EACCES, which the document shows as the bare
// number 13.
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
