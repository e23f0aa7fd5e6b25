// The receiving account against the resolution of the path it is given, run
// through the real binary as root for `nobody`, beside a third account
// (4242, which need not exist), a root-owned 1777 directory standing for
// /tmp and a root-owned 2775 directory of nobody's group standing for a
// shared /usr/local:
// - root's links placed where anyone but root may have put them (hard-linked
//   or renamed into the 1777 directory, swapped by a member in the 2775
//   one) are refused, with nothing outside changed;
// - a ".." after a directory the account exchanges (renameat2 with
//   RENAME_EXCHANGE) with a directory of its own in the 1777 directory,
//   entered by name or as a link's target, never reaches the third
//   account's directory beside it: in every run the third account's owners
//   stay, and the document is a success on the account's own objects or a
//   refusal;
// - the ways of the account's own and of root's trusted links keep working.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

constexpr uid_t kThird = 4242;

class HostileResolution : public AsRootForNobody {
 protected:
  // S/pub (1777) and S/grp (2775, nobody's group) are root's; S/home is the
  // account's; S/outside is root's 0700 directory with a file and a
  // directory in it; S/pub/Documents (0700) and S/pub/notes.txt (0600) are
  // the third account's.
  ::testing::AssertionResult Layout(const std::string& s) {
    const std::string pub = s + "/pub", grp = s + "/grp", o = s + "/outside";
    if (!MakeDir(pub) || chmod(pub.c_str(), 01777) != 0 || !MakeDir(grp) ||
        chown(grp.c_str(), 0, nobody_.gid) != 0 || chmod(grp.c_str(), 02775) != 0 || !MakeDir(o, 0700) ||
        !MakeFile(o + "/secret") || !MakeDir(o + "/sub") || !MakeFile(o + "/sub/g") || !MakeDir(s + "/home") ||
        !GiveTo(s + "/home", nobody_.uid) || !MakeDir(pub + "/Documents", 0700) || !MakeFile(pub + "/Documents/f") ||
        !MakeDir(pub + "/Documents/sub") || !MakeFile(pub + "/notes.txt") ||
        chmod((pub + "/notes.txt").c_str(), 0600) != 0) {
      return ::testing::AssertionFailure() << "layout in " << s;
    }
    for (const char* p : {"/pub/Documents", "/pub/Documents/f", "/pub/Documents/sub", "/pub/notes.txt"}) {
      if (!GiveTo(s + p, kThird)) return ::testing::AssertionFailure() << "give " << p;
    }
    return ::testing::AssertionSuccess();
  }

  // The owners of everything but the account's home, links not followed,
  // with every directory's own: what no run may change.
  static std::map<std::string, long> Others(const std::string& s) {
    std::map<std::string, long> all = OwnersBelow(s);
    std::map<std::string, long> others;
    for (const auto& e : all) {
      if (e.first.rfind("home", 0) != 0) others.insert(e);
    }
    others["."] = OwnerOf(s);
    return others;
  }

  ProcessResult Tool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.umask = 022;
    return RunFsops(args, o);
  }
};

TEST_F(HostileResolution, RootsLinksWhereOthersMayHavePutThemAreRefused) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string s = dir.path();
  ASSERT_TRUE(Layout(s));
  // Root's own directory with root's links to the outside.
  ASSERT_TRUE(MakeDir(s + "/root"));
  ASSERT_TRUE(MakeLink(s + "/outside", s + "/root/abs"));
  ASSERT_TRUE(MakeLink("../outside", s + "/home/rel"));
  ASSERT_TRUE(MakeLink(s + "/outside", s + "/grp/a"));
  ASSERT_TRUE(MakeLink(s + "/home", s + "/grp/b"));
  // Hard-linked into the 1777 directory (macOS lets any account make it;
  // here root does, the state alone counts).
  ASSERT_EQ(linkat(AT_FDCWD, (s + "/root/abs").c_str(), AT_FDCWD, (s + "/pub/appcache").c_str(), 0), 0);
  // Root's link that sat in the home, renamed there by the account.
  ASSERT_EQ(rename((s + "/home/rel").c_str(), (s + "/pub/rel").c_str()), 0);
  // Two of root's links in the 2775 directory, swapped by a member.
  ASSERT_EQ(rename((s + "/grp/a").c_str(), (s + "/grp/t").c_str()), 0);
  ASSERT_EQ(rename((s + "/grp/b").c_str(), (s + "/grp/a").c_str()), 0);
  ASSERT_EQ(rename((s + "/grp/t").c_str(), (s + "/grp/b").c_str()), 0);
  const std::map<std::string, long> before = Others(s);

  for (const std::string link : {"pub/appcache", "pub/rel", "grp/b"}) {
    const std::string p = s + "/" + link;
    const struct {
      std::vector<std::string> args;
      std::string doc;
    } runs[] = {
        {{"fs.grantWriteAccess", "--path", p + "/", "--username", "nobody", "--recursive"},
         PathFailureDocument("chown", p + "/", EPERM)},
        {{"fs.grantWriteAccess", "--path", p + "/sub", "--username", "nobody"},
         PathFailureDocument("chown", p + "/sub", EPERM)},
        {{"fs.ensureDirWritable", "--path", p + "/newdir", "--username", "nobody"}, CreationFailureDocument()},
        {{"fs.ensureDirWritable", "--path", p + "/newdir"}, CreationFailureDocument()},
        {{"fs.ensureDirWritable", "--path", p, "--username", "nobody"}, PathFailureDocument("chown", p, EPERM)},
    };
    for (const auto& r : runs) {
      const ProcessResult got = Tool(r.args);
      EXPECT_EQ(got.status, 0) << r.args[2];
      EXPECT_EQ(got.out, r.doc) << r.args[2];
      EXPECT_EQ(OwnerDifferences(before, Others(s)), "") << r.args[0] << " " << r.args[2];
    }
  }
}

#ifdef __linux__
// One exchange after another, as the account, until the test ends.
[[noreturn]] void Exchange(const Account& account, const std::string& a, const std::string& b) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) _exit(1);
  for (;;) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) _exit(2);
  }
}

struct RaceOutcome {
  int runs = 0;
  int successes = 0;
  int refusals = 0;  // the race was met: refused, or failed on an entry found replaced
  std::string escape;      // the first run that changed another's owner
  std::string unexpected;  // the first document neither success nor refusal
};

struct RaceCase {
  const char* what;
  std::string exchanged;  // below S: the account's directory exchanged with S/pub/x
  std::string path;       // below S
  bool ensure;            // fs.ensureDirWritable, else fs.grantWriteAccess
  bool recursive;
  std::string made;  // below S, removed after each run: the level a success creates
};
#endif

TEST_F(HostileResolution, DotDotAfterADirectoryTheAccountExchangesStaysWhereItCameFrom) {
#ifndef __linux__
  GTEST_SKIP() << "the account's exchange is Linux's renameat2";
#else
  const RaceCase cases[] = {
      {"grant -R through a/..", "home/a", "home/a/../Documents", false, true, ""},
      {"ensure below a/..", "home/a", "home/a/../Documents/inner", true, false, "home/Documents/inner"},
      {"ensure a/.. itself", "home/a", "home/a/..", true, false, ""},
      {"grant a third account's file through a/..", "home/a", "home/a/../notes.txt", false, false, ""},
      {"grant -R after root's link to the account's moving directory", "home/data", "root/l/../Documents", false,
       true, ""},
  };
  const int kRuns = 500;
  std::vector<RaceOutcome> outcomes(sizeof cases / sizeof cases[0]);
  std::vector<ScratchDir> dirs(outcomes.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const std::string s = dirs[i].path();
    ASSERT_FALSE(s.empty());
    ASSERT_TRUE(Layout(s));
    for (const char* d : {"/home/a", "/home/data", "/home/Documents", "/pub/x"}) {
      ASSERT_TRUE(MakeDir(s + d));
      ASSERT_TRUE(GiveTo(s + d, nobody_.uid));
    }
    ASSERT_TRUE(MakeFile(s + "/home/Documents/mine"));
    ASSERT_TRUE(MakeFile(s + "/home/notes.txt"));
    ASSERT_TRUE(GiveTo(s + "/home/notes.txt", nobody_.uid));
    ASSERT_TRUE(MakeDir(s + "/root"));
    ASSERT_TRUE(MakeLink(s + "/home/data", s + "/root/l"));
    threads.emplace_back([&, i, s] {
      const RaceCase& c = cases[i];
      RaceOutcome& n = outcomes[i];
      const std::map<std::string, long> before = Others(s);
      // The names are made before the fork: another thread may hold the
      // allocator's lock then.
      const std::string exchanged = s + "/" + c.exchanged, away = s + "/pub/x";
      const pid_t racer = fork();
      if (racer == 0) Exchange(nobody_, exchanged, away);
      const std::string path = s + "/" + c.path;
      std::vector<std::string> args = {c.ensure ? "fs.ensureDirWritable" : "fs.grantWriteAccess", "--path", path,
                                       "--username", "nobody"};
      if (c.recursive) args.push_back("--recursive");
      const std::string refused = PathFailureDocument("chown", path, EPERM);
      // The macOS layer examines an entry by name before it opens it, and
      // an exchange in between leaves what it examined gone.
      const std::string replaced = PathFailureDocument("chown", path, ENOENT);
      for (; n.runs < kRuns && n.escape.empty(); ++n.runs) {
        const std::string doc = Tool(args).out;
        if (doc == SuccessDocument()) {
          ++n.successes;
        } else if (doc == refused || doc == replaced || (c.ensure && doc == CreationFailureDocument())) {
          ++n.refusals;
        } else if (n.unexpected.empty()) {
          n.unexpected = doc;
        }
        const std::string changed = OwnerDifferences(before, Others(s));
        if (!changed.empty()) n.escape = "run " + std::to_string(n.runs) + ": " + changed;
        if (!c.made.empty()) rmdir((s + "/" + c.made).c_str());
      }
      kill(racer, SIGKILL);
      waitpid(racer, nullptr, 0);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    const RaceOutcome& n = outcomes[i];
    EXPECT_EQ(n.runs, kRuns) << cases[i].what;
    EXPECT_EQ(n.escape, "") << cases[i].what;
    EXPECT_EQ(n.unexpected, "") << cases[i].what;
    // Some runs met the exchange, or nothing was tried.
    EXPECT_GT(n.refusals, 0) << cases[i].what;
    std::printf("%s: %d runs, %d successes, %d refused, %d escapes\n", cases[i].what, n.runs, n.successes,
                n.refusals, n.escape.empty() ? 0 : 1);
  }
#endif
}

TEST_F(HostileResolution, TrustedWaysKeepWorking) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string s = dir.path();
  ASSERT_TRUE(Layout(s));
  const std::string h = s + "/home";
  // The account's absolute link into its own Library, as ~/Dropbox is.
  for (const char* d : {"/Library", "/Library/CloudStorage", "/Library/CloudStorage/Dropbox", "/a", "/Documents"}) {
    ASSERT_TRUE(MakeDir(h + d));
    ASSERT_TRUE(GiveTo(h + d, nobody_.uid));
  }
  ASSERT_TRUE(MakeFile(h + "/Library/CloudStorage/Dropbox/f"));
  ASSERT_TRUE(MakeFile(h + "/Documents/d"));
  ASSERT_TRUE(MakeLinkOwnedBy(h + "/Library/CloudStorage/Dropbox", h + "/Dropbox", nobody_.uid));
  const std::map<std::string, long> before = Others(s);
  const long account = static_cast<long>(nobody_.uid);

  const struct {
    std::vector<std::string> args;
    std::string changed;  // below S, now the account's
  } runs[] = {
      {{"fs.grantWriteAccess", "--path", h + "/Dropbox/", "--username", "nobody", "--recursive"},
       "home/Library/CloudStorage/Dropbox/f"},
      {{"fs.ensureDirWritable", "--path", h + "/Dropbox/new", "--username", "nobody"},
       "home/Library/CloudStorage/Dropbox/new"},
      // ".." through directories that do not move.
      {{"fs.grantWriteAccess", "--path", h + "/a/../Documents", "--username", "nobody", "--recursive"},
       "home/Documents/d"},
      {{"fs.ensureDirWritable", "--path", h + "/a/../Documents/inner/../made", "--username", "nobody"},
       "home/Documents/made"},
      {{"fs.grantWriteAccess", "--path", h + "/Library/CloudStorage/../../Dropbox/./f", "--username", "nobody"},
       "home/Library/CloudStorage/Dropbox/f"},
  };
  for (const auto& r : runs) {
    const ProcessResult got = Tool(r.args);
    EXPECT_EQ(got.status, 0) << r.args[2];
    EXPECT_EQ(got.out, SuccessDocument()) << r.args[2];
    EXPECT_EQ(OwnerOf(s + "/" + r.changed), account) << r.args[2];
    EXPECT_EQ(OwnerDifferences(before, Others(s)), "") << r.args[2];
  }
}

}  // namespace
