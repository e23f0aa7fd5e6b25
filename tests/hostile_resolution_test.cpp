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
#ifdef __linux__
#include "stopped_run.h"
#endif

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

  // The account's directories a, data and Documents in its home, and x in
  // S/pub, which it exchanges with a or data; Documents/mine (root's) and
  // notes.txt (the account's) in its home; root's S/root/l leading to data.
  ::testing::AssertionResult RaceLayout(const std::string& s) {
    for (const char* d : {"/home/a", "/home/data", "/home/Documents", "/pub/x"}) {
      if (!MakeDir(s + d) || !GiveTo(s + d, nobody_.uid)) return ::testing::AssertionFailure() << "make " << d;
    }
    if (!MakeFile(s + "/home/Documents/mine") || !MakeFile(s + "/home/notes.txt") ||
        !GiveTo(s + "/home/notes.txt", nobody_.uid) || !MakeDir(s + "/root") ||
        !MakeLink(s + "/home/data", s + "/root/l")) {
      return ::testing::AssertionFailure() << "race layout in " << s;
    }
    return ::testing::AssertionSuccess();
  }

  ProcessResult Tool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.umask = 022;
    return RunFsops(args, o);
  }

  // A run of the tool and the document it must print.
  struct Run {
    std::vector<std::string> args;
    std::string doc;
  };

  // Each run prints its document, and nothing outside the account's home in
  // S changes owner (`before`: Others(S) before the runs).
  void ExpectEach(const std::vector<Run>& runs, const std::string& s, const std::map<std::string, long>& before) {
    for (const Run& r : runs) {
      const ProcessResult got = Tool(r.args);
      EXPECT_EQ(got.status, 0) << r.args[0] << " " << r.args[2];
      EXPECT_EQ(got.out, r.doc) << r.args[0] << " " << r.args[2];
      EXPECT_EQ(OwnerDifferences(before, Others(s)), "") << r.args[0] << " " << r.args[2];
    }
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
    ExpectEach({
        {{"fs.grantWriteAccess", "--path", p + "/", "--username", "nobody", "--recursive"},
         PathFailureDocument("chown", p + "/", EPERM)},
        {{"fs.grantWriteAccess", "--path", p + "/sub", "--username", "nobody"},
         PathFailureDocument("chown", p + "/sub", EPERM)},
        {{"fs.ensureDirWritable", "--path", p + "/newdir", "--username", "nobody"}, CreationFailureDocument()},
        {{"fs.ensureDirWritable", "--path", p + "/newdir"}, CreationFailureDocument()},
        {{"fs.ensureDirWritable", "--path", p, "--username", "nobody"}, PathFailureDocument("chown", p, EPERM)},
    }, s, before);
  }
}

// Two of root's 0755 directories in the account's home, D1 with root's link
// to the account's ~/ok and D2 with root's link to root's outside, which
// the account swaps by name (its home is its own to rename in): root alone
// may write either, but the account chose which stands where the path
// meets it, so neither link is trusted to lead anywhere but to the
// account's own objects, in the middle of a path or last in it.
TEST_F(HostileResolution, RootsDirectoriesTheAccountSwapsInItsHomeLeadNowhereElse) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string s = dir.path();
  ASSERT_TRUE(Layout(s));
  const std::string h = s + "/home";
  ASSERT_TRUE(MakeDir(h + "/ok"));
  ASSERT_TRUE(MakeFile(h + "/ok/mine"));
  ASSERT_TRUE(MakeFile(h + "/config"));
  for (const char* p : {"/ok", "/ok/mine", "/config"}) ASSERT_TRUE(GiveTo(h + p, nobody_.uid));
  ASSERT_TRUE(MakeFile(s + "/config"));  // root's, where a ".." from the outside leads
  ASSERT_TRUE(MakeDir(h + "/D1"));
  ASSERT_TRUE(MakeDir(h + "/D2"));
  ASSERT_TRUE(MakeLink(h + "/ok", h + "/D1/cur"));
  ASSERT_TRUE(MakeLink(s + "/outside", h + "/D2/cur"));
  const auto swap = [&] {
    return rename((h + "/D1").c_str(), (h + "/t").c_str()) == 0 &&
           rename((h + "/D2").c_str(), (h + "/D1").c_str()) == 0 &&
           rename((h + "/t").c_str(), (h + "/D2").c_str()) == 0;
  };
#ifdef __linux__
  ASSERT_TRUE(AsAccount(nobody_.uid, nobody_.gid, swap));
#else
  ASSERT_TRUE(swap());  // as the account may: the state alone counts
#endif
  const std::map<std::string, long> before = Others(s);
  const std::string p = h + "/D1/cur";
  ExpectEach({
      {{"fs.grantWriteAccess", "--path", p + "/", "--username", "nobody", "--recursive"},
       PathFailureDocument("chown", p + "/", EPERM)},
      {{"fs.grantWriteAccess", "--path", p + "/", "--username", "nobody"}, PathFailureDocument("chown", p + "/", EPERM)},
      {{"fs.grantWriteAccess", "--path", p + "/sub", "--username", "nobody", "--recursive"},
       PathFailureDocument("chown", p + "/sub", EPERM)},
      {{"fs.grantWriteAccess", "--path", p + "/secret", "--username", "nobody"},
       PathFailureDocument("chown", p + "/secret", EPERM)},
      {{"fs.ensureDirWritable", "--path", p + "/newdir", "--username", "nobody"}, CreationFailureDocument()},
      {{"fs.ensureDirWritable", "--path", p + "/sub", "--username", "nobody"}, PathFailureDocument("chown", p + "/sub", EPERM)},
      {{"fs.ensureDirWritable", "--path", p, "--username", "nobody"}, PathFailureDocument("chown", p, EPERM)},
      {{"fs.grantWriteAccess", "--path", p, "--username", "nobody", "--recursive"}, PathFailureDocument("chown", p, EPERM)},
      // Through the other, now D2, to the account's own: its ".." returns
      // into the account's home, where the path meant.
      {{"fs.grantWriteAccess", "--path", h + "/D2/cur/../config", "--username", "nobody"}, SuccessDocument()},
      {{"fs.grantWriteAccess", "--path", h + "/D2/cur/", "--username", "nobody", "--recursive"}, SuccessDocument()},
      {{"fs.grantWriteAccess", "--path", p + "/../config", "--username", "nobody"},
       PathFailureDocument("chown", p + "/../config", EPERM)},
  }, s, before);
}

// A ".." after a directory the account put where root's way expected
// something else returns where the account chose: root's link `cache`,
// in root's own directory, leads to pub/b in the 1777 directory, and the
// account makes pub/b a directory of its own; a member of the 2775
// directory's group puts its own directory in place of root's link there.
// The kernel's ".." from either is the directory that holds it, root's,
// which the path does not reach in root's world: refused, nothing changed.
TEST_F(HostileResolution, DotDotAfterADirectoryTheAccountPutThereIsRefused) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string s = dir.path();
  ASSERT_TRUE(Layout(s));
  ASSERT_TRUE(MakeDir(s + "/root"));
  ASSERT_TRUE(MakeLink("../pub/b", s + "/root/cache"));
  ASSERT_TRUE(MakeDir(s + "/pub/b"));
  ASSERT_TRUE(GiveTo(s + "/pub/b", nobody_.uid));
  ASSERT_TRUE(MakeDir(s + "/grp/l"));
  ASSERT_TRUE(GiveTo(s + "/grp/l", nobody_.uid));
  const std::map<std::string, long> before = Others(s);
  for (const std::string& path : {s + "/root/cache/./..", s + "/root/cache/..", s + "/grp/l/.."}) {
    ExpectEach({
        {{"fs.grantWriteAccess", "--path", path, "--username", "nobody"}, PathFailureDocument("chown", path, EPERM)},
        {{"fs.grantWriteAccess", "--path", path + "/", "--username", "nobody", "--recursive"},
         PathFailureDocument("chown", path + "/", EPERM)},
        {{"fs.ensureDirWritable", "--path", path, "--username", "nobody"}, PathFailureDocument("chown", path, EPERM)},
    }, s, before);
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

bool ExchangeNames(const std::string& a, const std::string& b) {
  return renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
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
  std::string made;     // below S, removed after each run: the level a success creates
  std::string reached;  // below S: what the path names where nothing moves
  bool not_created;     // refused with the creation failure of the level beyond, else ("chown", path, EPERM)
};

const RaceCase kRaceCases[] = {
    {"grant -R through a/..", "home/a", "home/a/../Documents", false, true, "", "home/Documents", false},
    {"ensure below a/..", "home/a", "home/a/../Documents/inner", true, false, "home/Documents/inner",
     "home/Documents/inner", true},
    {"ensure a/.. itself", "home/a", "home/a/..", true, false, "", "home", false},
    {"grant a third account's file through a/..", "home/a", "home/a/../notes.txt", false, false, "",
     "home/notes.txt", false},
    {"grant -R after root's link to the account's moving directory", "home/data", "root/l/../Documents", false,
     true, "", "home/Documents", false},
};

std::vector<std::string> ArgsOf(const RaceCase& c, const std::string& s) {
  std::vector<std::string> args = {c.ensure ? "fs.ensureDirWritable" : "fs.grantWriteAccess", "--path",
                                   s + "/" + c.path, "--username", "nobody"};
  if (c.recursive) args.push_back("--recursive");
  return args;
}

// What a call of StoppedRun::calls is: "openat" of "openat(/x/b)".
std::string KindOf(const std::string& call) { return call.substr(0, call.find('(')); }

// The path a call of StoppedRun::calls acts on: "/x/b" of "openat(/x/b)".
std::string PathOf(const std::string& call) {
  const size_t open = call.find('(');
  return open == std::string::npos || call.back() != ')' ? "" : call.substr(open + 1, call.size() - open - 2);
}
#endif

TEST_F(HostileResolution, DotDotAfterADirectoryTheAccountExchangesStaysWhereItCameFrom) {
#ifndef __linux__
  GTEST_SKIP() << "the account's exchange is Linux's renameat2, the tool is stopped with Linux's seccomp";
#else
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string s = dir.path();
  ASSERT_TRUE(Layout(s));
  ASSERT_TRUE(RaceLayout(s));
  const std::map<std::string, long> laid = OwnersBelow(s);
  const std::string away = s + "/pub/x";
  ProcessOptions o;
  o.umask = 022;
  size_t driven = 0;
  for (const RaceCase& c : kRaceCases) {
    const std::string exchanged = s + "/" + c.exchanged, path = s + "/" + c.path;
    const std::vector<std::string> args = ArgsOf(c, s);
    const std::map<std::string, long> before = Others(s);
    struct stat was;
    ASSERT_EQ(lstat(exchanged.c_str(), &was), 0) << c.exchanged;
    // Back as laid: the names exchanged back, the level made removed, the
    // account's file a recursive grant handed over root's again, so each
    // run makes the calls of the quiet one.
    const auto lay_again = [&](bool exchanged_names) {
      if (exchanged_names && !ExchangeNames(exchanged, away)) return false;
      if (!c.made.empty()) rmdir((s + "/" + c.made).c_str());
      if (!GiveTo(s + "/home/Documents/mine", 0)) return false;
      struct stat now;
      return lstat(exchanged.c_str(), &now) == 0 && now.st_ino == was.st_ino && OwnersBelow(s) == laid;
    };

    const StoppedRun quiet = RunFsopsStopped(args, {}, o);
    ASSERT_EQ(quiet.setup_error, "") << c.what;
    ASSERT_EQ(quiet.result.out, SuccessDocument()) << c.what;
    ASSERT_TRUE(lay_again(false)) << c.what;
    const std::vector<std::string>& calls = quiet.calls;
    // The elements the path passes, with the directory exchanged and its
    // "..", and the entry it names.
    std::vector<std::string> elements = {s, s + "/home", exchanged, exchanged + "/..", s + "/" + c.reached};
    if (c.path.rfind("root/", 0) == 0) {
      elements.push_back(s + "/root");
      elements.push_back(s + "/root/l");
    }
    size_t first = calls.size(), dotdot = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (first == calls.size() && PathOf(calls[i]) == exchanged) first = i;
      if (dotdot == calls.size() && calls[i] == "openat(" + exchanged + "/..)") dotdot = i;
    }
    ASSERT_LT(first, dotdot) << c.what << ": no open of " << c.exchanged << "/.. after its examination";
    ASSERT_LT(dotdot, calls.size());

    const std::string refused =
        c.not_created ? CreationFailureDocument() : PathFailureDocument("chown", path, EPERM);
    // The macOS layer examines an entry by name before it opens it, and
    // an exchange in between leaves what it examined gone.
    const std::string replaced = PathFailureDocument("chown", path, ENOENT);
    for (size_t i = 0; i < calls.size(); ++i) {
      bool involved = false;
      for (const std::string& e : elements) involved = involved || PathOf(calls[i]) == e;
      if (!involved) continue;
      // Exchanged before the tool reaches the directory, the name leads to
      // the other directory, whose ".." is then the same; once the tool
      // holds it, its ".." leads where the exchange took it, and is
      // refused; once that ".." is opened, it was the one it came from.
      // Between an examination by name and the open of the same element,
      // what was examined is gone: a grant fails so, while an ensure takes
      // the element for a missing level, finds it there on its mkdirat and
      // steps into it again, meeting what the exchange left (the other
      // directory under the name, or the held one's new "..").
      const bool gone = i > 0 && KindOf(calls[i]) == "openat" && calls[i - 1] == "fstatat(" + PathOf(calls[i]) + ")";
      std::string want = refused;
      if (i <= first || i > dotdot) {
        want = SuccessDocument();
      } else if (gone) {
        want = !c.ensure ? replaced : PathOf(calls[i]) == exchanged ? SuccessDocument() : refused;
      }
      const std::string label =
          std::string(c.what) + ": at " + calls[i] + " #" + std::to_string(OccurrenceOf(calls, i));
      const StoppedRun run = RunFsopsStopped(
          args,
          {{label, CallNamed(calls[i]),
            [&] { return AsAccount(nobody_.uid, nobody_.gid, [&] { return ExchangeNames(exchanged, away); }); },
            OccurrenceOf(calls, i)}},
          o);
      ++driven;
      ASSERT_EQ(run.setup_error, "") << label;
      EXPECT_TRUE(run.AllReached()) << label << "\n" << run.Log();
      EXPECT_EQ(OwnerDifferences(before, Others(s)), "") << label;
      EXPECT_EQ(run.result.status, 0) << label;
      EXPECT_EQ(run.result.out, want) << label << "\n" << run.Log();
      ASSERT_TRUE(lay_again(run.AllReached())) << label;
    }
  }
  std::printf("%zu interleavings driven\n", driven);
#endif
}

// The account exchanging its directory without pause while the tool runs
// again and again: whenever the exchange lands, nothing of the others'
// changes owner.
TEST_F(HostileResolution, DotDotWhileTheAccountExchangesWithoutPause) {
#ifndef __linux__
  GTEST_SKIP() << "the account's exchange is Linux's renameat2";
#else
  const int kRuns = 100;
  const size_t count = sizeof kRaceCases / sizeof kRaceCases[0];
  std::vector<RaceOutcome> outcomes(count);
  std::vector<ScratchDir> dirs(count);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    const std::string s = dirs[i].path();
    ASSERT_FALSE(s.empty());
    ASSERT_TRUE(Layout(s));
    ASSERT_TRUE(RaceLayout(s));
    threads.emplace_back([&, i, s] {
      const RaceCase& c = kRaceCases[i];
      RaceOutcome& n = outcomes[i];
      const std::map<std::string, long> before = Others(s);
      // The names are made before the fork: another thread may hold the
      // allocator's lock then.
      const std::string exchanged = s + "/" + c.exchanged, away = s + "/pub/x";
      const std::vector<std::string> args = ArgsOf(c, s);
      const std::string path = s + "/" + c.path;
      const std::string refused = PathFailureDocument("chown", path, EPERM);
      const std::string replaced = PathFailureDocument("chown", path, ENOENT);
      const pid_t racer = fork();
      if (racer == 0) Exchange(nobody_, exchanged, away);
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
  for (size_t i = 0; i < count; ++i) {
    const RaceOutcome& n = outcomes[i];
    EXPECT_EQ(n.runs, kRuns) << kRaceCases[i].what;
    EXPECT_EQ(n.escape, "") << kRaceCases[i].what;
    EXPECT_EQ(n.unexpected, "") << kRaceCases[i].what;
    // How often the exchange met the resolution is the machine's; the
    // driven test makes it at each call.
    std::printf("%s: %d runs, %d successes, %d refused, %d escapes%s\n", kRaceCases[i].what, n.runs, n.successes,
                n.refusals, n.escape.empty() ? 0 : 1,
                n.refusals == 0 ? " (the exchange never met the resolution)" : "");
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
  // Root's links on root's chains, as macOS's /tmp and /var: the account's
  // directory in the shared private/tmp, and its T below root's folders.
  ASSERT_TRUE(MakeDir(s + "/private"));
  ASSERT_TRUE(MakeDir(s + "/private/tmp"));
  ASSERT_EQ(chmod((s + "/private/tmp").c_str(), 01777), 0);
  ASSERT_TRUE(MakeDir(s + "/private/tmp/mine"));
  ASSERT_TRUE(MakeFile(s + "/private/tmp/mine/f"));
  for (const char* d : {"/var", "/var/folders", "/var/folders/xy", "/var/folders/xy/T"}) {
    ASSERT_TRUE(MakeDir(s + "/private" + d));
  }
  ASSERT_TRUE(GiveTo(s + "/private/tmp/mine", nobody_.uid));
  ASSERT_TRUE(GiveTo(s + "/private/var/folders/xy/T", nobody_.uid));
  ASSERT_EQ(chmod((s + "/private/var/folders/xy/T").c_str(), 0700), 0);
  ASSERT_TRUE(MakeLink("private/tmp", s + "/tmp"));
  ASSERT_TRUE(MakeLink(s + "/private/var", s + "/var"));
  std::map<std::string, long> before = Others(s);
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
      {{"fs.grantWriteAccess", "--path", s + "/tmp/mine/", "--username", "nobody", "--recursive"},
       "private/tmp/mine/f"},
      {{"fs.ensureDirWritable", "--path", s + "/var/folders/xy/T/cache", "--username", "nobody"},
       "private/var/folders/xy/T/cache"},
      // Relative paths that stay below the working directory (the scratch).
      {{"fs.grantWriteAccess", "--path", "home/Documents/d", "--username", "nobody"}, "home/Documents/d"},
      {{"fs.ensureDirWritable", "--path", "home/a/../Documents/rel", "--username", "nobody"}, "home/Documents/rel"},
  };
  for (const auto& r : runs) {
    ProcessOptions o;
    o.umask = 022;
    o.cwd = s;
    const ProcessResult got = RunFsops(r.args, o);
    EXPECT_EQ(got.status, 0) << r.args[2];
    EXPECT_EQ(got.out, SuccessDocument()) << r.args[2];
    EXPECT_EQ(OwnerOf(s + "/" + r.changed), account) << r.args[2];
    // Outside the home, that one entry and nothing else.
    if (r.changed.rfind("home", 0) != 0) before[r.changed] = account;
    EXPECT_EQ(OwnerDifferences(before, Others(s)), "") << r.args[2];
  }
}

}  // namespace
