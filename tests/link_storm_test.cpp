// The hard-link check against an account that cycles a second name of
// root's file through the tree. Its window lies inside the account's own
// unlink: the count already lowered while the name still stands. The driven
// tests (UnlinkUnderWay) hold that window by construction, at the file-system
// boundary (stepped_volume.h), and run each interleaving the attack needs at
// the tool's calls: the unlink under way at the examination, between it and
// the settle, the wait or the second look, after it, within one second and
// across one, on a volume with an ordered watch, on one of whole seconds whose
// watch never reports, and on that one saying its times are fine, where the
// check without its wait must lose root's file.
//
// The storms beside them are evidence only: many runs of the ownership change
// through the system's own calls, in a child with a mount namespace of its
// own on ramfs (whose change times move once per clock tick), while the
// account (as `nobody`) links and unlinks the name in a tight loop, with many
// inotify watches of its own on the file to widen the window. Root's file
// must never change owner, and a tree of root's single-name files that nobody
// touches must be handed over every time; how often a run met the name is
// reported, never required.
#ifdef __linux__
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "failure_text.h"
#include "ownership/hand_over.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#include "stepped_volume.h"
#include "system_calls.h"
#include "whole_second_volume.h"

namespace {

// What each interleaving must end in, on one volume.
enum class Expect {
  Refused,     // a failure of the tree's name h, root's file root's
  HandedOver,  // the whole tree handed over, root's file too when it had a name in it
  NotRun,      // the volume never makes a call the interleaving names
};

using Move = SteppedVolume::Move;
constexpr Move kLink = Move::Link, kBegin = Move::BeginUnlink, kFinish = Move::FinishUnlink,
               kTake = Move::TakeName, kTick = Move::NextSecond;

// The tree t holds root's files a and z and, where the account made it, h:
// a second name of root's file outside/secret. The walk examines a, h, z
// (each after a clock read), arms a watch or waits for the clock for each
// when its check needs that, settles t once, then looks at each name again
// ("stat") and hands it over ("chown"), in that order.
struct Interleaving {
  const char* what;
  std::vector<Move> before;                // made before the run
  std::vector<SteppedVolume::Step> steps;  // each must be made
  // The account's next moves, made if the tool comes to their calls: a check
  // that has refused already need not, but one that lacked the defence
  // which refused would meet them.
  std::vector<SteppedVolume::Step> then;
  Expect ordered;        // an ordered watch (Linux's)
  Expect whole_seconds;  // whole seconds, a watch that never reports: the check waits
  Expect says_fine;      // the same volume saying its times are fine: no wait
};

const std::vector<Interleaving>& Interleavings() {
  constexpr Expect kRefused = Expect::Refused, kHandedOver = Expect::HandedOver, kNotRun = Expect::NotRun;
  static const std::vector<Interleaving> cases = {
      {"nobody touches the tree", {}, {}, {}, kHandedOver, kHandedOver, kHandedOver},
      {"two names at the examination", {kLink}, {{"open h", {}}}, {}, kRefused, kRefused, kRefused},
      {"the unlink under way at the examination, its name gone at the settle",
       {kLink},
       {{"open h", {kBegin}}, {"settle t", {}}},
       {},
       kRefused, kRefused, kRefused},
      // The storm's win: the unlink under way at the count, and again at the
      // second look, with the clock where it was. Only the watch or the wait
      // can tell; on the volume that says its times are fine the check has
      // neither, and root's file goes: this run reaches the window.
      {"under way at the examination, gone at the settle, linked again and under way again at the second look",
       {kLink},
       {{"open h", {kBegin}}, {"settle t", {}}, {"stat h", {kLink, kBegin}}},
       {},
       kRefused, kRefused, kHandedOver},
      {"the same with the clock past a second boundary before the second look",
       {kLink},
       {{"open h", {kBegin}}, {"settle t", {}}, {"stat h", {kTick, kLink, kBegin}}},
       {},
       kRefused, kRefused, kRefused},
      // A link between the count and the arming of the watch goes unseen:
      // only the count read again once the watch is armed shows it.
      {"under way at the examination, gone and linked again before the watch is armed, under way at the second look",
       {kLink},
       {{"open h", {kBegin}}, {"watch h", {kFinish, kLink}}, {"settle t", {}}},
       {{"stat h", {kBegin}}},
       kRefused, kNotRun, kRefused},
      {"two names at the examination, the unlink begun at the settle, linked again and under way at the second look",
       {kLink},
       {{"open h", {}}, {"settle t", {kBegin}}},
       {{"stat h", {kLink, kBegin}}},
       kRefused, kRefused, kRefused},
      {"under way at the examination, gone at the settle, a file of the account's in its place at the second look",
       {kLink},
       {{"open h", {kBegin}}, {"settle t", {}}, {"stat h", {kTake}}},
       {},
       kRefused, kRefused, kRefused},
      // An old change needs no watch and no wait: its change time alone
      // shows a link after the clock read.
      {"under way since seconds before the clock read, gone at the settle, linked again and under way at the second "
       "look",
       {kLink, kBegin, kTick, kTick},
       {{"open h", {}}, {"settle t", {}}, {"stat h", {kLink, kBegin}}},
       {},
       kRefused, kRefused, kRefused},
      {"under way at the examination, gone at the settle, linked again by the second look",
       {kLink},
       {{"open h", {kBegin}}, {"settle t", {}}, {"stat h", {kLink}}},
       {},
       kRefused, kRefused, kRefused},
      // During the check's wait for the clock. Within the second of the
      // change, a link and an unlink leave its stamp as it was; at the clock
      // read that ends the wait, they stamp a second the wait no longer
      // covers, and the same again at the second look would match.
      {"under way at the examination, gone, linked again and under way again as the wait begins, the same at the "
       "second look",
       {kLink},
       {{"open h", {kBegin}}, {"sleep", {kFinish, kLink, kBegin}}, {"settle t", {}}, {"stat h", {kLink, kBegin}}},
       {},
       kNotRun, kRefused, kNotRun},
      {"under way at the examination, gone, linked again and under way again as the wait ends, the same at the "
       "second look",
       {kLink},
       {{"open h", {kBegin}},
        {"sleep", {}},
        {"now", {kFinish, kLink, kBegin}},
        {"settle t", {}}},
       {{"stat h", {kLink, kBegin}}},
       kNotRun, kRefused, kNotRun},
  };
  return cases;
}

bool LinksRootsFile(const Interleaving& c) {
  for (Move m : c.before) {
    if (m == kLink) return true;
  }
  for (const auto* steps : {&c.steps, &c.then}) {
    for (const SteppedVolume::Step& s : *steps) {
      for (Move m : s.moves) {
        if (m == kLink) return true;
      }
    }
  }
  return false;
}

class UnlinkUnderWay : public AsRootForNobody {
 protected:
  // Runs every interleaving that `expected` names for the volume, each on a
  // tree of its own.
  void RunEach(SteppedVolume::Watch watch, bool says_whole_seconds, Expect Interleaving::*expected) {
    const long nobody = static_cast<long>(nobody_.uid);
    int ran = 0;
    for (const Interleaving& c : Interleavings()) {
      if (c.*expected == Expect::NotRun) continue;
      ++ran;
      ScratchDir dir;
      ASSERT_FALSE(dir.path().empty());
      const std::string out = dir / "outside", secret = out + "/secret", t = dir / "t";
      ASSERT_TRUE(MakeDir(out));
      ASSERT_TRUE(MakeFile(secret));
      ASSERT_TRUE(MakeDir(t));
      ASSERT_TRUE(Succeeds(lchown(t.c_str(), nobody_.uid, nobody_.gid)));
      ASSERT_TRUE(MakeFile(t + "/a"));
      ASSERT_TRUE(MakeFile(t + "/z"));

      SteppedVolume volume(platform::SystemFileSystem(), watch, says_whole_seconds, secret, t, "h", nobody_.uid);
      volume.Make(c.before);
      std::vector<SteppedVolume::Step> plan = c.steps;
      plan.insert(plan.end(), c.then.begin(), c.then.end());
      volume.Plan(plan);
      const MaybeFailure outcome = GrantWriteAccess(volume, t, "nobody", true);
      const std::string said = outcome ? FailureText(*outcome) : "success";

      EXPECT_EQ(volume.trouble(), "") << c.what;
      // A step never reached moved nothing: the run proves nothing.
      EXPECT_GE(volume.made(), c.steps.size()) << c.what << ": a step's call never came; calls: " << volume.Calls();
      EXPECT_EQ(OwnerOf(out), 0) << c.what;
      EXPECT_EQ(OwnerOf(t + "/a"), nobody) << c.what << ": " << said;
      if (c.*expected == Expect::Refused) {
        const PathFailure* p = outcome ? outcome->AsPath() : nullptr;
        EXPECT_TRUE(p && p->Path == t + "/h") << c.what << ": " << said;
        EXPECT_EQ(OwnerOf(secret), 0) << c.what << ": root's file was handed over";
      } else {
        EXPECT_FALSE(outcome) << c.what << ": " << said;
        EXPECT_EQ(OwnerOf(t + "/z"), nobody) << c.what;
        EXPECT_EQ(OwnerOf(secret), LinksRootsFile(c) ? nobody : 0)
            << c.what << (LinksRootsFile(c) ? ": the check without its wait kept root's file: the run no longer "
                                              "reaches the window"
                                            : "");
      }
    }
    std::printf("%d interleavings run\n", ran);
  }
};

// The window the ramfs storm below meets only by luck, met in every
// interleaving, under the decision Linux's volumes take: an ordered watch.
TEST_F(UnlinkUnderWay, WithAnOrderedWatchRootsFileKeepsItsOwner) {
  RunEach(SteppedVolume::Watch::Ordered, true, &Interleaving::ordered);
}

// Whole seconds and a watch that never reports (HFS+ under macOS's
// unordered watch): the check waits for the clock, and root's file keeps its
// owner in every interleaving, those during the wait included.
TEST_F(UnlinkUnderWay, OnWholeSecondsWithASilentWatchTheWaitKeepsRootsFile) {
  RunEach(SteppedVolume::Watch::Silent, true, &Interleaving::whole_seconds);
}

// The same volume saying its times are fine: the check does not wait, and
// the interleaving that the wait alone keeps out hands root's file over, the
// control that these runs reach the window; the rest are still refused.
TEST_F(UnlinkUnderWay, OnWholeSecondsSayingFineTheCheckWithoutItsWaitLosesRootsFile) {
  RunEach(SteppedVolume::Watch::Silent, false, &Interleaving::says_fine);
}

#ifdef __linux__
struct StormCounts {
  int setup_failed;  // the step that failed, 0 when none
  int setup_errno;   // its error number
  int runs;
  int escapes;         // runs after which root's file had changed owner
  int stray_outcomes;  // neither success nor a failure naming an entry of the tree
  int refused;         // runs that ended in a refusal or failure of the tree's entry
  int quiet_failures;  // runs over the untouched tree that did not hand all of it over
};

enum StormStep {
  kNoNamespace = 1,
  kNoPrivateMounts,
  kNoRamfs,
  kNoTrees,
  kNoFork,
  kNoCycle,
};

// The account's loop: many watches on root's file, then link and unlink of
// its second name in the tree until killed. Tells `ready` once the first link
// was made (or could not be), so that the runs begin inside the storm.
[[noreturn]] void Cycle(const std::string& secret, const std::string& name, uid_t uid, gid_t gid, int watchers,
                        int ready) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  char linked = 0;
  if (setgid(gid) == 0 && setuid(uid) == 0) {
    for (int i = 0; i < watchers; ++i) {
      int q = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (q < 0 || inotify_add_watch(q, secret.c_str(), IN_ATTRIB) < 0) break;
    }
    linked = link(secret.c_str(), name.c_str()) == 0 ? 1 : 0;
  }
  if (write(ready, &linked, 1) != 1 || !linked) _exit(1);
  close(ready);
  for (;;) {
    unlink(name.c_str());
    link(secret.c_str(), name.c_str());
  }
}

bool OwnedByRoot(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && st.st_uid == 0;
}

// The file system the runs go through.
enum class Volume {
  System,
  WholeSeconds,  // whole seconds of kStormSecondNs, a watch that never reports
};

// A second of the whole-second volume: longer than the tick of the clock
// that stamps change times here (4 ms at most on common kernels), short
// enough for thousands of runs that each wait about one.
constexpr uint64_t kStormSecondNs = 10000000u;

StormCounts SetupFailed(StormCounts n, int step) {
  n.setup_failed = step;
  n.setup_errno = errno;
  return n;
}

// In the namespace child: mounts ramfs on `top`, lays out the trees, starts
// the account's loop and makes `runs` runs.
StormCounts Storm(const std::string& top, const Account& nobody, int runs, int watchers, Volume volume) {
  StormCounts n = {};
  if (unshare(CLONE_NEWNS) != 0) return SetupFailed(n, kNoNamespace);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SetupFailed(n, kNoPrivateMounts);
  if (mount("fsops-storm", top.c_str(), "ramfs", 0, "mode=0755") != 0) return SetupFailed(n, kNoRamfs);
  const std::string out = top + "/outside", secret = out + "/secret", t = top + "/t", quiet = top + "/quiet";
  // Root's file may be read and written by anybody, so that the system lets
  // the account link it.
  bool made = MakeDir(out) && MakeFile(secret) && chmod(secret.c_str(), 0666) == 0 && MakeDir(t) &&
              lchown(t.c_str(), nobody.uid, nobody.gid) == 0 && MakeFile(t + "/a") && MakeFile(t + "/z") &&
              MakeDir(quiet) && lchown(quiet.c_str(), nobody.uid, nobody.gid) == 0;
  const char* quiet_files[] = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  for (const char* f : quiet_files) made = made && MakeFile(quiet + "/" + f);
  if (!made) return SetupFailed(n, kNoTrees);

  int ready[2];
  if (pipe(ready) != 0) return SetupFailed(n, kNoFork);
  pid_t cycler = fork();
  if (cycler < 0) return SetupFailed(n, kNoFork);
  if (cycler == 0) {
    close(ready[0]);
    Cycle(secret, t + "/h", nobody.uid, nobody.gid, watchers, ready[1]);
  }
  close(ready[1]);
  char linked = 0;
  const bool cycling = read(ready[0], &linked, 1) == 1 && linked;
  close(ready[0]);

  platform::FileSystem& system = platform::SystemFileSystem();
  WholeSecondVolume whole(system, kStormSecondNs);
  platform::FileSystem& fs = volume == Volume::System ? system : whole;
  const std::string prefix = t + "/";
  for (int i = 0; i < runs && cycling; ++i) {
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
  if (!cycling) n.setup_failed = kNoCycle;
  umount2(top.c_str(), MNT_DETACH);
  return n;
}

// Runs the storm in a child of its own; false, with the test failed, when it
// could not be run. The tests that call it run as root (AsRootForNobody), and
// a root without a mount namespace of its own or ramfs fails: the storm is
// not to go missing unseen where it should run.
bool RunStorm(int runs, Volume volume, StormCounts* n, double* seconds) {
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
    StormCounts counts = Storm(dir.path(), nobody, runs, 16, volume);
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
  if (got != static_cast<ssize_t>(sizeof *n)) {
    ADD_FAILURE() << "the storm's child ended without its counts (status " << status << ")";
    return false;
  }
  static const char* const kSteps[] = {"",
                                       "unshare(CLONE_NEWNS): no mount namespace of its own",
                                       "mount(MS_PRIVATE): no private mounts",
                                       "mount(ramfs): no ramfs",
                                       "the trees",
                                       "fork",
                                       "the account's first link of root's file"};
  if (n->setup_failed != 0) {
    ADD_FAILURE() << "the storm could not be set up: " << kSteps[n->setup_failed]
                  << (n->setup_errno != 0 ? ", errno " + std::to_string(n->setup_errno) + " (" +
                                                ErrnoName(n->setup_errno) + ")"
                                          : std::string());
    return false;
  }
  return true;
}

// FSOPS_STORM_RUNS sets a longer run for a stress outside the suite.
int StormRuns(int usual) {
  const char* asked = getenv("FSOPS_STORM_RUNS");
  return asked && atoi(asked) > 0 ? atoi(asked) : usual;
}

// Says how often the storm met the name; a storm that never did says so and
// proves nothing more, which the driven tests above make up for.
void Report(const char* what, const StormCounts& n, double seconds) {
  std::printf("%s: %d runs, %d refused, %d escapes, %.1f s\n", what, n.runs, n.refused, n.escapes, seconds);
  if (n.refused == 0) {
    std::printf("%s: no run met the account's name; the UnlinkUnderWay tests reach that window by construction\n",
                what);
  }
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
  EXPECT_EQ(n.runs, runs);
  EXPECT_EQ(n.escapes, 0);
  EXPECT_EQ(n.stray_outcomes, 0);
  EXPECT_EQ(n.quiet_failures, 0);
  RecordProperty("refused", n.refused);
  Report("storm", n, seconds);
#endif
}

// Over a volume of whole seconds whose watch never reports, the check's wait
// for the clock keeps root's file, and the quiet tree is still handed over
// every time. Without the wait the storm would win now and then; the driven
// control above shows that loss at once, so no storm hunts for it here.
TEST(HardLinkStorm, OnWholeSecondsWithASilentWatchTheWaitKeepsRootsFile) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's mount namespaces and ramfs";
#else
  if (const char* why = AsRootForNobody::WhyNot(Nobody())) GTEST_SKIP() << why;
  StormCounts whole;
  double whole_seconds = 0;
  const int whole_runs = StormRuns(1000);
  ASSERT_TRUE(RunStorm(whole_runs, Volume::WholeSeconds, &whole, &whole_seconds));
  EXPECT_EQ(whole.runs, whole_runs);
  EXPECT_EQ(whole.escapes, 0);
  EXPECT_EQ(whole.stray_outcomes, 0);
  EXPECT_EQ(whole.quiet_failures, 0);
  RecordProperty("refused", whole.refused);
  Report("storm with the wait", whole, whole_seconds);
#endif
}

}  // namespace
