// Callers that make the tool's life hard on purpose, through the real binary:
// a standard output or error that is non-blocking and read late, and an
// account whose user id an owner change cannot name.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "golden_listings.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

const char kMessageFailure[] = "{\"result\":null,\"error\":{},\"success\":false}\n";

// Well past a pipe's 64 KiB, so the tool meets a full pipe long before the
// reader starts.
ProcessOptions ReadLate() {
  ProcessOptions o;
  o.nonblocking_read_delay_ms = 500;
  return o;
}

TEST(HostileCallers, NonBlockingOutputReadLateGetsTheWholeDocument) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  if (const char* why = AsRootForNobody::WhyNot(Nobody(), false)) GTEST_SKIP() << why;
  // The path is too long to exist, so the document carries it back: every
  // '<' is written as a six-byte escape, about 120 KB in all.
  const std::string path(20000, '<');
  std::string escaped;
  for (size_t i = 0; i < path.size(); ++i) escaped += "\\u003c";
  ProcessOptions o = ReadLate();
  o.cwd = dir.path();

  ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", path, "--username", "nobody"}, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string doc = "{\"result\":null,\"error\":{\"Op\":\"chown\",\"Path\":\"" + escaped +
                          "\",\"Err\":" + std::to_string(ENAMETOOLONG) + "},\"success\":false}\n";
  EXPECT_EQ(r.out.size(), doc.size());
  EXPECT_TRUE(r.out == doc) << r.out.substr(0, 200);

  r = RunFsops({"-p", "fs.grantWriteAccess", "--path", path, "--username", "nobody"}, o);
  EXPECT_EQ(r.status, 0);
  const std::string pretty = "{\n  \"result\": null,\n  \"error\": {\n    \"Op\": \"chown\",\n    \"Path\": \"" +
                             escaped + "\",\n    \"Err\": " + std::to_string(ENAMETOOLONG) +
                             "\n  },\n  \"success\": false\n}\n";
  EXPECT_EQ(r.out.size(), pretty.size());
  EXPECT_TRUE(r.out == pretty) << r.out.substr(0, 200);
}

TEST(HostileCallers, NonBlockingErrorReadLateGetsTheWholeDiagnostic) {
  const std::string name(100000, 'x');
  ProcessResult r = RunFsops({"fs.getDiskUsage", "--" + name}, ReadLate());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const std::string want = "flag provided but not defined: -" + name + "\n" + kDiskUsageUsage;
  EXPECT_EQ(r.err.size(), want.size());
  EXPECT_TRUE(r.err == want) << r.err.substr(0, 200);

  // The help listing is smaller than a pipe, but goes the same way.
  ProcessResult help = RunFsops({}, ReadLate());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, RunFsops({}).out);
}

// An account whose id is 4294967295, the value chown(2) reads as "leave the
// owner unchanged", exists only in a copy of the account file that is
// bind-mounted over the real one in a private mount namespace, so the real
// file is never touched and nothing outside the test sees the account.
TEST(HostileCallers, AccountWithTheAllOnesIdChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "bind mounts and owner changes need root";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string passwd = dir / "passwd";
  ASSERT_EQ(RunProgram({"/bin/cp", "/etc/passwd", passwd}).status, 0);
  {
    FILE* f = fopen(passwd.c_str(), "a");
    ASSERT_TRUE(f);
    fputs("fsops-allones:x:4294967295:4294967295::/nonexistent:/bin/false\n", f);
    ASSERT_EQ(fclose(f), 0);
  }
  const std::string top = dir / "t";
  ASSERT_TRUE(MakeDir(top));
  ASSERT_TRUE(MakeDir(top + "/sub"));
  ASSERT_TRUE(MakeFile(top + "/sub/f"));
  ASSERT_EQ(lchown((top + "/sub").c_str(), 1234, static_cast<gid_t>(-1)), 0);

  const std::string script =
      "set -e; passwd=$1; tool=$2; top=$3\n"
      "mount --bind \"$passwd\" /etc/passwd\n"
      "getent passwd fsops-allones; echo '#'\n"
      "\"$tool\" fs.grantWriteAccess --path \"$top\" --username fsops-allones; echo '#'\n"
      "\"$tool\" fs.grantWriteAccess --path \"$top\" --username fsops-allones --recursive; echo '#'\n"
      "\"$tool\" fs.ensureDirWritable --path \"$top/new\" --username fsops-allones\n";
  ProcessResult r = RunProgram(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", passwd, FsopsBinary(), top});
  // Run as root only, where CI has mount namespaces: their absence is a fault.
  ASSERT_FALSE(r.status != 0 && r.out.empty()) << "no private mount namespace here: " << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string m = kMessageFailure;
  EXPECT_EQ(r.out, "fsops-allones:x:4294967295:4294967295::/nonexistent:/bin/false\n#\n" + m + "#\n" + m + "#\n" + m);

  EXPECT_EQ(OwnerOf(top), 0);
  EXPECT_EQ(OwnerOf(top + "/sub"), 1234);
  EXPECT_EQ(OwnerOf(top + "/sub/f"), 0);
  // Creation comes before the account, as for an unknown one; no owner changes.
  EXPECT_EQ(OwnerOf(top + "/new"), 0);
  // The account stayed inside the namespace.
  EXPECT_EQ(RunProgram({"/usr/bin/getent", "passwd", "fsops-allones"}).out, "");
}

}  // namespace
