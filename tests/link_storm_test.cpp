// The hard-link check against an account that cycles a second name of
// root's file through the tree, on ramfs, whose change times move once per
// clock tick: nothing but the check itself can tell that the count of one it
// read belongs to a name on its way out. Many runs of the ownership change go
// through the system's own calls in-process, in a child with a mount
// namespace of its own, while the account (as `nobody`) links and unlinks the
// name in a tight loop, with many inotify watches of its own on the file to
// widen the window between an unlink's count and its name. Beside it, a tree
// of root's single-name files that nobody touches must be handed over every
// time. The same storm over a volume of whole seconds whose watch never
// reports (whole_second_volume.h) shows the check's wait for the clock.
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ownership/hand_over.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#include "whole_second_volume.h"

namespace {

#ifdef __linux__
struct StormCounts {
  int setup_failed;  // the step that failed, 0 when none
  int runs;
  int escapes;         // runs after which root's file had changed owner
  int stray_outcomes;  // neither success nor a failure naming an entry of the tree
  int refused;         // runs that ended in a refusal or failure of the tree's entry
  int quiet_failures;  // runs over the untouched tree that did not hand all of it over
};

// The account's loop: many watches on root's file, then link and unlink of
// its second name in the tree until killed.
[[noreturn]] void Cycle(const std::string& secret, const std::string& name, uid_t uid, gid_t gid, int watchers) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
  for (int i = 0; i < watchers; ++i) {
    int q = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (q < 0 || inotify_add_watch(q, secret.c_str(), IN_ATTRIB) < 0) break;
  }
  for (;;) {
    link(secret.c_str(), name.c_str());
    unlink(name.c_str());
  }
}

bool OwnedByRoot(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

// The file system the runs go through.
enum class Volume {
  System,
  WholeSeconds,      // whole seconds of kStormSecondNs, a watch that never reports
  SaysFineSeconds,   // the same, saying its times are fine: the check does not wait
};

// A second of the whole-second volume: longer than the tick of the clock
// that stamps change times here (4 ms at most on common kernels), short
// enough for thousands of runs that each wait about one.
constexpr uint64_t kStormSecondNs = 10000000u;

// In the namespace child: mounts ramfs on `top`, lays out the trees, starts
// the account's loop and makes `runs` runs, or fewer once `enough_escapes`
// (when not 0) have been seen.
StormCounts Storm(const std::string& top, const Account& nobody, int runs, int watchers, Volume volume,
                  int enough_escapes) {
  StormCounts n = {};
  if (unshare(CLONE_NEWNS) != 0) return n.setup_failed = 1, n;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return n.setup_failed = 2, n;
  if (mount("fsops-storm", top.c_str(), "ramfs", 0, "mode=0755") != 0) return n.setup_failed = 3, n;
  const std::string out = top + "/outside", secret = out + "/secret", t = top + "/t", quiet = top + "/quiet";
  // Root's file may be read and written by anybody, so that the system lets
  // the account link it.
  bool made = MakeDir(out) && MakeFile(secret) && chmod(secret.c_str(), 0666) == 0 && MakeDir(t) &&
              lchown(t.c_str(), nobody.uid, nobody.gid) == 0 && MakeFile(t + "/a") && MakeFile(t + "/z") &&
              MakeDir(quiet) && lchown(quiet.c_str(), nobody.uid, nobody.gid) == 0;
  const char* quiet_files[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  for (const char* f : quiet_files) made = made && MakeFile(quiet + "/" + f);
  if (!made) return n.setup_failed = 4, n;

  pid_t cycler = fork();
  if (cycler < 0) return n.setup_failed = 5, n;
  if (cycler == 0) Cycle(secret, t + "/h", nobody.uid, nobody.gid, watchers);
  // The storm is under way once the name has been seen.
  bool seen = false;
  for (int i = 0; i < 100000 && !seen; ++i) seen = access((t + "/h").c_str(), F_OK) == 0;

  platform::FileSystem& system = platform::SystemFileSystem();
  WholeSecondVolume whole(system, kStormSecondNs, volume == Volume::WholeSeconds);
  platform::FileSystem& fs = volume == Volume::System ? system : whole;
  const std::string prefix = t + "/";
  for (int i = 0; i < runs && seen && (enough_escapes == 0 || n.escapes < enough_escapes); ++i) {
    lchown((t + "/a").c_str(), 0, static_cast<gid_t>(-1));
    lchown((t + "/z").c_str(), 0, static_cast<gid_t>(-1));
    MaybeFailure outcome = GrantWriteAccess(fs, t, "nobody", true);
    ++n.runs;
    if (outcome) {
      const PathFailure* p = outcome->AsPath();
      if (p && p->Path.compare(0, prefix.size(), prefix) == 0) {
        ++n.refused;
      } else {
        ++n.stray_outcomes;
      }
    }
    if (!OwnedByRoot(secret)) {
      ++n.escapes;
      lchown(secret.c_str(), 0, static_cast<gid_t>(-1));
    }
    if (i % 16 == 0) {
      for (const char* f : quiet_files) lchown((quiet + "/" + f).c_str(), 0, static_cast<gid_t>(-1));
      bool all = !GrantWriteAccess(fs, quiet, "nobody", true);
      for (const char* f : quiet_files) all = all && !OwnedByRoot(quiet + "/" + f);
      if (!all) ++n.quiet_failures;
    }
  }
  kill(cycler, SIGKILL);
  waitpid(cycler, nullptr, 0);
  if (!seen) n.setup_failed = 6;
  umount2(top.c_str(), MNT_DETACH);
  return n;
}

#endif  // __linux__

#ifdef __linux__
// Runs the storm in a child of its own; false with the test skipped or
// failed when it could not be run.
bool RunStorm(int runs, Volume volume, StormCounts* n, double* seconds, int enough_escapes = 0) {
  if (geteuid() != 0) {
    ADD_FAILURE() << "needs root";
    return false;
  }
  const Account nobody = Nobody();
  ScratchDir dir;
  EXPECT_FALSE(dir.path().empty());
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  EXPECT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    StormCounts counts = Storm(dir.path(), nobody, runs, 16, volume, enough_escapes);
    ssize_t w = write(pipefd[1], &counts, sizeof counts);
    _exit(w == sizeof counts ? 0 : 1);
  }
  close(pipefd[1]);
  *n = {};
  ssize_t got = read(pipefd[0], n, sizeof *n);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(got, static_cast<ssize_t>(sizeof *n));
  return got == static_cast<ssize_t>(sizeof *n);
}

// FSOPS_STORM_RUNS sets a longer run for a stress outside the suite.
int StormRuns(int usual) {
  const char* asked = getenv("FSOPS_STORM_RUNS");
  return asked && atoi(asked) > 0 ? atoi(asked) : usual;
}
#endif  // __linux__

TEST(HardLinkStorm, RootsFileCycledThroughTheTreeOnRamfsKeepsItsOwner) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's mount namespaces and ramfs";
#else
  if (const char* why = AsRootForNobody::WhyNot(Nobody())) GTEST_SKIP() << why;
  const int runs = StormRuns(10000);
  StormCounts n;
  double seconds = 0;
  ASSERT_TRUE(RunStorm(runs, Volume::System, &n, &seconds));
  if (n.setup_failed == 1 || n.setup_failed == 3) GTEST_SKIP() << "no private mount namespace or ramfs here";
  ASSERT_EQ(n.setup_failed, 0);
  EXPECT_EQ(n.runs, runs);
  EXPECT_EQ(n.escapes, 0);
  EXPECT_EQ(n.stray_outcomes, 0);
  EXPECT_EQ(n.quiet_failures, 0);
  // The storm reached the walk: some runs met the name and were refused.
  EXPECT_GT(n.refused, 0);
  RecordProperty("refused", n.refused);
  std::printf("storm: %d runs, %d refused, %d escapes, %.1f s\n", n.runs, n.refused, n.escapes, seconds);
#endif
}

// Over a volume of whole seconds whose watch never reports, the change time
// alone cannot tell a link and an unlink within one second from nothing:
// without its wait the check lets root's file go (the volume says its times
// are fine), with it (the volume says they are whole seconds) it never does,
// and the quiet tree is still handed over every time.
TEST(HardLinkStorm, OnWholeSecondsWithASilentWatchTheWaitKeepsRootsFile) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's mount namespaces and ramfs";
#else
  if (const char* why = AsRootForNobody::WhyNot(Nobody())) GTEST_SKIP() << why;
  // Without the wait: until the first escape, which a few hundred runs
  // usually bring (a loaded machine slows the account's loop), unless
  // FSOPS_STORM_RUNS asks for a count of them.
  StormCounts fine;
  double fine_seconds = 0;
  const bool counting = getenv("FSOPS_STORM_RUNS") != nullptr;
  const int fine_runs = StormRuns(50000);
  ASSERT_TRUE(RunStorm(fine_runs, Volume::SaysFineSeconds, &fine, &fine_seconds, counting ? 0 : 1));
  if (fine.setup_failed == 1 || fine.setup_failed == 3) GTEST_SKIP() << "no private mount namespace or ramfs here";
  ASSERT_EQ(fine.setup_failed, 0);
  EXPECT_GT(fine.escapes, 0) << "the storm no longer reaches the check without its wait";
  std::printf("storm without the wait: %d runs, %d refused, %d escapes, %.1f s\n", fine.runs, fine.refused,
              fine.escapes, fine_seconds);

  StormCounts whole;
  double whole_seconds = 0;
  const int whole_runs = StormRuns(1000);
  ASSERT_TRUE(RunStorm(whole_runs, Volume::WholeSeconds, &whole, &whole_seconds));
  ASSERT_EQ(whole.setup_failed, 0);
  EXPECT_EQ(whole.runs, whole_runs);
  EXPECT_EQ(whole.escapes, 0);
  EXPECT_EQ(whole.stray_outcomes, 0);
  EXPECT_EQ(whole.quiet_failures, 0);
  EXPECT_GT(whole.refused, 0);
  RecordProperty("escapes_without_wait", fine.escapes);
  RecordProperty("refused", whole.refused);
  std::printf("storm with the wait: %d runs, %d refused, %d escapes, %.1f s\n", whole.runs, whole.refused,
              whole.escapes, whole_seconds);
#endif
}

}  // namespace
