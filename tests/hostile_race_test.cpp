// The receiving account racing the walk, run after run of the real binary
// as root: while fs.grantWriteAccess walks a tree of root's files in the
// account's directory, the account (as `nobody`) watches which entries have
// changed owner and renames, over an entry two places ahead of the walk,
// a name of a root file outside the tree: a fresh hard link of a file it may
// read and write, or a second name of a 0644 file made before the run. In
// every run the file outside keeps its owner, and the document is the
// success or a failure naming an entry of the tree.
// The fresh hard link is of a 0666 file, which the system lets an account
// link even where it protects hard links.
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
#include <regex>
#include <string>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

#ifdef __linux__
constexpr int kFiles = 200;

std::string FileName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d", i);
  return name;
}

enum Attack {
  kFreshLink,    // link(outside/rw, t/.new) then rename it ahead
  kEarlierName,  // rename one of t/zz/x* (second names of outside/ro) ahead
};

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

// At least `runs` runs, and more, up to `most`, until the account got ahead
// of the walk in one of them.
RaceCounts Race(Attack attack, const std::string& scratch, const Account& nobody, int runs, int most) {
  RaceCounts n = {};
  const std::regex refusal("\\{\"result\":null,\"error\":\\{\"Op\":\"[a-z]+\",\"Path\":\"" + scratch +
                           "/run[0-9]+/t/([^\"]+)\",\"Err\":[0-9]+\\},\"success\":false\\}\n");
  for (int run = 0; run < most && (run < runs || n.ahead == 0); ++run) {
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
  GTEST_SKIP() << "needs Linux's prctl, which ends the attacker with the test";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const struct {
    Attack attack;
    const char* what;
  } attacks[] = {{kFreshLink, "a fresh hard link"}, {kEarlierName, "a second name made earlier"}};
  for (const auto& a : attacks) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipefd[0]);
      RaceCounts n = Race(a.attack, dir.path(), nobody, 40, 200);
      _exit(write(pipefd[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(pipefd[1]);
    RaceCounts n = {};
    ssize_t got = read(pipefd[0], &n, sizeof n);
    close(pipefd[0]);
    waitpid(child, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof n)) << a.what;
    ASSERT_EQ(n.setup_failed, 0) << a.what;
    EXPECT_GE(n.runs, 40) << a.what;
    EXPECT_EQ(n.escapes, 0) << a.what;
    EXPECT_EQ(n.stray, 0) << a.what;
    // The account kept up with the walk in some runs; otherwise nothing was
    // tried.
    EXPECT_GT(n.ahead, 0) << a.what << ": in " << n.runs << " runs";
    std::printf("%s: %d runs, %d refused where the account got ahead\n", a.what, n.runs, n.ahead);
  }
#endif
}

}  // namespace
