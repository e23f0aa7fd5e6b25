// A run as root for an account that started it, with the effective user id
// root's and the real one the account's (as the macOS authorization service
// starts a tool): the account may signal a process whose real or saved id
// is its own, and so stop it at any instant or cut a walk halfway. Held at
// its first call on the given path, the run must already be one the
// account cannot signal.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "scratch_dir.h"
#include "stopped_run.h"

namespace {

#ifdef __linux__
// The line of /proc/PID/status that starts with `key`, without the key.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, key.size(), key) == 0) return line.substr(key.size());
  }
  return "";
}

TEST(Signalling, ARunAsRootForTheAccountCannotBeSignalledByIt) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string t = dir / "t";
  ASSERT_TRUE(MakeDir(t));
  ASSERT_TRUE(GiveTo(t, nobody.uid));
  ProcessOptions o;
  o.real_uid = static_cast<int>(nobody.uid);

  pid_t tool = 0;
  std::string uids, ignored;
  int kill_answer = 0;
  const StoppedRun run = RunFsopsStopped(
      {"fs.grantWriteAccess", "--path", t, "--username", "nobody"},
      {{"the first call on the path",
        [&](const ToolCall& c) {
          tool = c.thread;
          return AnyCallOn(t)(c);
        },
        [&] {
          uids = StatusLine(tool, "Uid:");
          ignored = StatusLine(tool, "SigIgn:");
          // The account's kill -0: refused unless it may signal the run.
          kill_answer = AsAccount(nobody.uid, nobody.gid, [&] { return kill(tool, 0) == 0 || errno != EPERM; })
                            ? 0
                            : EPERM;
          return true;
        }}},
      o);
  ASSERT_EQ(run.setup_error, "");
  ASSERT_TRUE(run.AllReached()) << run.Log();
  EXPECT_EQ(uids, "\t0\t0\t0\t0");
  EXPECT_EQ(kill_answer, EPERM) << "the account could signal the run";
  const unsigned long long mask = std::strtoull(ignored.c_str(), nullptr, 16);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    EXPECT_NE(mask & (1ull << (sig - 1)), 0u) << "signal " << sig << " not ignored; SigIgn:" << ignored;
  }
  EXPECT_EQ(run.result.out, SuccessDocument());
  EXPECT_EQ(OwnerOf(t), static_cast<long>(nobody.uid));
}

// A run of an account's own keeps that account's ids: nothing is gained.
TEST(Signalling, AnUnprivilegedRunKeepsItsIds) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  ProcessOptions o;
  o.uid = static_cast<int>(nobody.uid);
  o.gid = static_cast<int>(nobody.gid);
  pid_t tool = 0;
  std::string uids;
  const StoppedRun run = RunFsopsStopped({"fs.getDiskUsage", "--path", dir.path()},
                                         {{"the volume of the path",
                                           [&](const ToolCall& c) {
                                             tool = c.thread;
                                             return AnyCallOn(dir.path())(c);
                                           },
                                           [&] {
                                             uids = StatusLine(tool, "Uid:");
                                             return true;
                                           }}},
                                         o);
  ASSERT_EQ(run.setup_error, "");
  ASSERT_TRUE(run.AllReached()) << run.Log();
  const std::string id = std::to_string(nobody.uid);
  EXPECT_EQ(uids, "\t" + id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(run.result.out.rfind("{\"result\":{\"freeSize\":", 0), 0u) << run.result.out;
}
#endif

}  // namespace
