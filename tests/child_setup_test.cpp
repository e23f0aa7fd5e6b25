// The test harness itself: a child whose set-up or exec fails says why on
// its standard error, so that a failing test never shows a bare status; and
// the copy of the binary that other accounts run is the binary under test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "ownership_fixture.h"
#include "process.h"
#include "system_calls.h"

namespace {

TEST(ChildSetup, AFailedStepWritesItsReason) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string plain = dir / "not-executable";
  ASSERT_TRUE(MakeFile(plain));
  ProcessOptions nowhere;
  nowhere.cwd = dir / "missing";
  const struct {
    std::string program;
    ProcessOptions options;
    int status;
    std::string err;
  } cases[] = {
      {dir / "absent", {}, 127, "test child: cannot execute " + (dir / "absent") + ": errno 2 (ENOENT)\n"},
      {plain, {}, 127, "test child: cannot execute " + plain + ": errno 13 (EACCES)\n"},
      {"/bin/sh", nowhere, 126, "test child: cannot change to " + nowhere.cwd + ": errno 2 (ENOENT)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunProgram({c.program}, c.options);
    EXPECT_EQ(r.status, c.status) << c.program;
    EXPECT_EQ(r.err, c.err) << c.program;
    EXPECT_EQ(r.out, "") << c.program;
  }
}

TEST(ChildSetup, TheReachableCopyIsTheBinaryUnderTest) {
  const std::string& copy = ReachableFsopsBinary();
  ASSERT_FALSE(copy.empty());
  struct stat st;
  ASSERT_TRUE(Succeeds(stat(copy.c_str(), &st)));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_TRUE(Succeeds(stat(copy.substr(0, copy.rfind('/')).c_str(), &st)));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(RunProgram({"/usr/bin/cmp", FsopsBinary(), copy}).status, 0);
  ProcessOptions as_tool;
  as_tool.argv0 = "fsops";
  ProcessResult original = RunFsops({}, as_tool);
  ProcessResult copied = RunProgram({copy}, as_tool);
  EXPECT_EQ(copied.status, 0);
  EXPECT_EQ(copied.out, original.out);
  EXPECT_NE(copied.out.find("fs.grantWriteAccess"), std::string::npos);
}

}  // namespace
