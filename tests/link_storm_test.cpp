// The hard-link check against an account that cycles a second name of
// root's file through the tree, on ramfs, whose change times move once per
// clock tick: nothing but the check itself can tell that the count of one it
// read belongs to a name on its way out. Many runs of the ownership change go
// through the system's own calls in-process, in a child with a mount
// namespace of its own, while the account (as `nobody`) links and unlinks the
// name in a tight loop, with many inotify watches of its own on the file to
// widen the window between an unlink's count and its name. Beside it, a tree
// of root's single-name files that nobody touches must be handed over every
// time.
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

// In the namespace child: mounts ramfs on `top`, lays out the trees, starts
// the account's loop and makes `runs` runs.
StormCounts Storm(const std::string& top, const Account& nobody, int runs, int watchers) {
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

  platform::FileSystem& fs = platform::SystemFileSystem();
  const std::string prefix = t + "/";
  for (int i = 0; i < runs && seen; ++i) {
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

TEST(HardLinkStorm, RootsFileCycledThroughTheTreeOnRamfsKeepsItsOwner) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's mount namespaces and ramfs";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // FSOPS_STORM_RUNS sets a longer run for a stress outside the suite.
  const char* asked = getenv("FSOPS_STORM_RUNS");
  const int runs = asked && atoi(asked) > 0 ? atoi(asked) : 10000;
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    StormCounts n = Storm(dir.path(), nobody, runs, 16);
    ssize_t w = write(pipefd[1], &n, sizeof n);
    _exit(w == sizeof n ? 0 : 1);
  }
  close(pipefd[1]);
  StormCounts n = {};
  ssize_t got = read(pipefd[0], &n, sizeof n);
  close(pipefd[0]);
  int status = 0;
  waitpid(child, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof n));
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

}  // namespace
