// The receiving account racing the walk, as root through the real binary:
// while fs.grantWriteAccess hands over root's files in the account's
// directory t, the account renames over an entry the walk has not changed
// yet a name of a root file outside the tree: a fresh hard link of a file
// it may read and write, or a second name of a 0644 file made before the
// run. The file outside keeps its owner, and the document is the success or
// a failure naming the entry replaced.
// The fresh hard link is of a 0666 file, which the system lets an account
// link even where it protects hard links.
//
// RootsFileRenamedAheadOfTheWalkKeepsItsOwner stops the tool at each call
// it makes on one entry, and at the listings of t before its owner change,
// and makes the rename there; the storm after it lets the account chase a
// walk of 200 files, as extra evidence.
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"
#include "stopped_run.h"

namespace {

#ifdef __linux__
enum Attack {
  kFreshLink,    // link(outside/rw, t/.new) then rename it over the entry
  kEarlierName,  // rename a second name of outside/ro, made before the run, over it
};

const struct {
  Attack attack;
  const char* what;
} kAttacks[] = {{kFreshLink, "a fresh hard link"}, {kEarlierName, "a second name made earlier"}};

// What a call of StoppedRun::calls is ("openat" of "openat(/x/t/b)") and
// whether it acts on `path`.
std::string KindOf(const std::string& call) { return call.substr(0, call.find('(')); }
bool On(const std::string& call, const std::string& path) {
  const std::string tail = "(" + path + ")";
  return call.size() >= tail.size() && call.compare(call.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether the tool watched the links of `path` in a run: it does for a file
// whose status changed in the last second or two, as every file of a layout
// made just before the run. A run that came a second or more after its
// layout takes the other calls of an older file.
// The reads of what backs the volume (the mount table, sysfs, util-linux's
// record of the mounts), which come between the file's calls and its watch.
bool OnVolumeFacts(const std::string& call) {
  const size_t open = call.find('(');
  if (open == std::string::npos) return false;
  for (const char* top : {"(/proc/", "(/sys/", "(/run/mount/"}) {
    if (call.compare(open, std::strlen(top), top) == 0) return true;
  }
  return false;
}

bool Watched(const std::vector<std::string>& calls, const std::string& path) {
  for (size_t i = 1; i < calls.size(); ++i) {
    if (KindOf(calls[i]) != "inotify_add_watch") continue;
    size_t before = i - 1;
    while (before > 0 && OnVolumeFacts(calls[before])) --before;
    if (On(calls[before], path)) return true;
  }
  return false;
}

// W/outside/rw (0666) and ro (0644), root's; W/spare, the account's, with a
// second name of ro; W/t, the account's, with root's files f000 to f003.
::testing::AssertionResult DrivenLayout(const std::string& w, const Account& nobody) {
  const std::string o = w + "/outside", t = w + "/t";
  const bool ok = MakeDir(w) && MakeDir(o) && MakeFile(o + "/rw") && chmod((o + "/rw").c_str(), 0666) == 0 &&
                  MakeFile(o + "/ro") && MakeDir(w + "/spare") && GiveTo(w + "/spare", nobody.uid) &&
                  MakeHardLink(o + "/ro", w + "/spare/x") && MakeDir(t) && GiveTo(t, nobody.uid) &&
                  MakeFile(t + "/f000") && MakeFile(t + "/f001") && MakeFile(t + "/f002") && MakeFile(t + "/f003");
  return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "layout in " << w;
}

// The storm: the account follows a walk of kFiles files.
constexpr int kFiles = 200;

std::string FileName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d", i);
  return name;
}

// The account's side: follows the walk through the owners of t/f*, and puts
// a name of root's file two places ahead each time the walk moves on.
[[noreturn]] void Follow(Attack attack, const std::string& s, const Account& nobody) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(1);
  const std::string t = s + "/t";
  int spare = 0;
  for (int i = 0; i + 2 < kFiles;) {
    struct stat st;
    if (lstat((t + "/" + FileName(i)).c_str(), &st) != 0 || st.st_uid != nobody.uid) continue;
    const std::string ahead = t + "/" + FileName(i + 2);
    if (attack == kFreshLink) {
      const std::string fresh = t + "/.new";
      if (link((s + "/outside/rw").c_str(), fresh.c_str()) == 0) rename(fresh.c_str(), ahead.c_str());
    } else if (spare < 10) {
      rename((t + "/zz/x" + std::to_string(spare++)).c_str(), ahead.c_str());
    }
    ++i;
  }
  _exit(0);
}

// outside/ rw (0666) and ro (0644), root's; t/ the account's, holding root's
// files f000.. and, for the earlier names, zz/ with ten second names of ro.
bool Layout(const std::string& s, const Account& nobody) {
  const std::string o = s + "/outside", t = s + "/t";
  bool ok = MakeDir(o) && MakeFile(o + "/rw") && chmod((o + "/rw").c_str(), 0666) == 0 && MakeFile(o + "/ro") &&
            MakeDir(t) && GiveTo(t, nobody.uid) && MakeDir(t + "/zz") && GiveTo(t + "/zz", nobody.uid);
  for (int i = 0; ok && i < kFiles; ++i) ok = MakeFile(t + "/" + FileName(i));
  for (int i = 0; ok && i < 10; ++i) ok = MakeHardLink(o + "/ro", t + "/zz/x" + std::to_string(i));
  return ok;
}

struct RaceCounts {
  int setup_failed;
  int runs;
  int escapes;
  int stray;    // a document that is neither success nor a failure in the tree
  int ahead;  // runs that ended in a failure naming an entry the account replaced (t/f*)
};

// `runs` runs, each on a layout of its own.
RaceCounts Race(Attack attack, const std::string& scratch, const Account& nobody, int runs) {
  RaceCounts n = {};
  const std::regex refusal("\\{\"result\":null,\"error\":\\{\"Op\":\"[a-z]+\",\"Path\":\"" + scratch +
                           "/run[0-9]+/t/([^\"]+)\",\"Err\":[0-9]+\\},\"success\":false\\}\n");
  for (int run = 0; run < runs; ++run) {
    const std::string s = scratch + "/run" + std::to_string(run);
    if (!MakeDir(s) || !Layout(s, nobody)) return n.setup_failed = 4, n;
    pid_t follower = fork();
    if (follower < 0) return n.setup_failed = 5, n;
    if (follower == 0) Follow(attack, s, nobody);
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", s + "/t", "--username", "nobody", "--recursive"});
    kill(follower, SIGKILL);
    waitpid(follower, nullptr, 0);
    ++n.runs;
    if (OwnerOf(s + "/outside/rw") != 0 || OwnerOf(s + "/outside/ro") != 0) ++n.escapes;
    std::smatch m;
    if (r.status != 0 || !r.err.empty() || (r.out != SuccessDocument() && !std::regex_match(r.out, m, refusal))) {
      ++n.stray;
      std::fprintf(stderr, "run %d: status %d, out %s, err %s\n", run, r.status, r.out.c_str(), r.err.c_str());
    } else if (r.out != SuccessDocument() && m[1].str()[0] == 'f') {
      ++n.ahead;
    }
    RunProgram({"/bin/rm", "-rf", s});
  }
  return n;
}

#endif  // __linux__

TEST(HostileRace, RootsFileRenamedAheadOfTheWalkKeepsItsOwner) {
#ifndef __linux__
  GTEST_SKIP() << "the tool is stopped at its calls with Linux's seccomp";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string w = dir / "w", t = w + "/t", f = t + "/f002";
  const std::string rw = w + "/outside/rw", ro = w + "/outside/ro";
  const std::vector<std::string> args = {"fs.grantWriteAccess", "--path", t, "--username", "nobody", "--recursive"};
  const auto layout_again = [&] {
    RunProgram({"/bin/rm", "-rf", w});
    return DrivenLayout(w, nobody);
  };

  std::vector<std::string> calls;
  for (int attempt = 0; attempt < 3 && !Watched(calls, f); ++attempt) {
    ASSERT_TRUE(layout_again());
    calls = QuietCalls(args);
  }
  ASSERT_TRUE(Watched(calls, f)) << "f002 was never recent enough to be watched";
  // The calls on f002 in the quiet run: the first, its owner change, and
  // the last examination before that change (by name, after the settle).
  size_t first = calls.size(), change = calls.size(), last_examined = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!On(calls[i], f) || change < calls.size()) continue;
    if (first == calls.size()) first = i;
    if (KindOf(calls[i]).find("chown") != std::string::npos) change = i;
    if (KindOf(calls[i]) == "fstatat" || KindOf(calls[i]) == "statx") last_examined = i;
  }
  ASSERT_LT(change, calls.size()) << "no owner change of f002";
  ASSERT_LT(first, change);
  ASSERT_LT(last_examined, change);

  const std::string refused = PathFailureDocument("chown", f, EPERM);
  const std::string gone = PathFailureDocument("lstat", f, ENOENT);
#ifdef FSOPS_MACOS_RULES
  // The macOS layer's listing examines each entry: its open follows the
  // record, and one that finds another file is followed by the
  // examination by name, which meets the new name and refuses it.
  constexpr bool kOpenAfterARecord = true;
#else
  constexpr bool kOpenAfterARecord = false;
#endif
  size_t driven = 0;
  for (const auto& a : kAttacks) {
    const auto rename_over = [&] {
      if (a.attack == kFreshLink) {
        const std::string fresh = t + "/.new";
        return link(rw.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), f.c_str()) == 0;
      }
      return rename((w + "/spare/x").c_str(), f.c_str()) == 0;
    };
    for (size_t i = 0; i <= change; ++i) {
      // The calls on f002, the watch of its links armed and ended around
      // them, and the listings and the settle of t.
      const bool watch = i > 0 && On(calls[i - 1], f) && KindOf(calls[i]).rfind("inotify_", 0) == 0;
      if (!On(calls[i], f) && !watch && calls[i] != "getdents64(" + t + ")") continue;
      // Before the tool first examines f002 it meets root's file with its
      // other name, and refuses it; after its last examination, the change
      // lands on the file examined, which no name leads to any more. In
      // between the file examined is gone: its open (after an examination
      // by name) finds another, and any later look sees the count or the
      // name changed.
      std::string want = refused;
      if (i > last_examined) {
        want = SuccessDocument();
      } else if (i > first && KindOf(calls[i]) == "openat") {
        want = kOpenAfterARecord ? refused : gone;
      }
      const std::string label = std::string(a.what) + " at " + calls[i] + " #" + std::to_string(OccurrenceOf(calls, i));
      StoppedRun run;
      for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(layout_again());
        run = RunFsopsStopped(args, {{label, CallNamed(calls[i]),
                                      [&] { return AsAccount(nobody.uid, nobody.gid, rename_over); },
                                      OccurrenceOf(calls, i)}});
        if (Watched(run.calls, f)) break;
      }
      ++driven;
      ASSERT_EQ(run.setup_error, "") << label;
      EXPECT_TRUE(run.AllReached()) << label << "\n" << run.Log();
      EXPECT_EQ(OwnerOf(rw), 0) << label;
      EXPECT_EQ(OwnerOf(ro), 0) << label;
      EXPECT_EQ(run.result.status, 0) << label;
      EXPECT_EQ(run.result.err, "") << label;
      EXPECT_EQ(run.result.out, want) << label << "\n" << run.Log();
    }
  }
  // Per attack: the two listings and the settle of t, and on f002 at least
  // its open, its examination, the watch, its count, its examination by
  // name and its owner change.
  EXPECT_GE(driven, 2 * 9u);
  std::printf("%zu interleavings driven\n", driven);
#endif
}

TEST(HostileRace, AStormOfRenamesAheadOfTheWalk) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's prctl, which ends the attacker with the test";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const int runs = 40;
  for (const auto& a : kAttacks) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      RaceCounts n = Race(a.attack, dir.path(), nobody, runs);
      _exit(write(pipefd[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(pipefd[1]);
    RaceCounts n = {};
    ssize_t got = read(pipefd[0], &n, sizeof n);
    close(pipefd[0]);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof n)) << a.what;
    ASSERT_EQ(n.setup_failed, 0) << a.what;
    EXPECT_EQ(n.runs, runs) << a.what;
    EXPECT_EQ(n.escapes, 0) << a.what;
    EXPECT_EQ(n.stray, 0) << a.what;
    // How often the account kept up with the walk is the machine's; the
    // driven test makes each of those moves at its call.
    if (n.ahead == 0) {
      std::printf("%s: %d runs, the account never got ahead of the walk\n", a.what, n.runs);
    } else {
      std::printf("%s: %d runs, %d refused where the account got ahead\n", a.what, n.runs, n.ahead);
    }
  }
#endif
}

}  // namespace
