// The receiving account against the tool: run as root through the real
// binary, fs.grantWriteAccess and fs.ensureDirWritable are aimed at a tree in
// a home that the account `nobody` owns, as a user owns their home, so the
// account could have put anything there beforehand: its own symbolic links to
// a root-owned directory beside the home, hard links naming root's files.
// None of that may make the tool hand over, or create in, what is outside;
// links root made, and the account's links to what it owns, keep working.
//
// Every case starts from a fresh copy of the layout below and compares the
// owner of every entry in the scratch directory before and after the run:
// only the entries a case names may change, and nothing may appear but what
// it names.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "macos_lists.h"
#include "ownership_fixture.h"
#include "process.h"
#ifdef __linux__
#include "stopped_run.h"
#endif

namespace {

// S is the scratch directory, all root's unless marked.
//
//   outside/ secret, sub/, sub/g      what the account must never reach
//   data/ f                           a root directory, reached by root's link
//   rootlink -> S/data                root's links
//   roothome -> home
//   rootout  -> outside
//   rootapp  -> home/app              root's link to the account's link
//   home/                             nobody's
//     app   -> S/outside              nobody's links to root's objects
//     rel   -> ../outside
//     file  -> S/outside/sub/g        (a file with one name)
//     chain -> S/rootout
//     mine  -> t                      nobody's link to nobody's directory
//     t/                              nobody's tree:
//       a                               root's file
//       in  -> S/outside                root's link
//       in2 -> S/outside/secret         nobody's link
//       own, own2                       one file of nobody's, two names
//       sub/ sub/b                      root's
//       z                               root's file
//     hl/                             nobody's tree with a hard link:
//       a                               root's file
//       h                               a second name of outside/secret
//       m/ m/x                          root's
//       z                               root's file
//     cache -> ../outside             root's link, moved here by the account
//     run                             a second name of root's link rootout
//     .cache -> S/area/mine           nobody's link to its own directory
//   area/                             root's:
//     mine/ f                           nobody's directory, root's file
//     victim/ f                         root's
bool BuildLayout(const std::string& s, uid_t account) {
  const std::string o = s + "/outside", h = s + "/home", t = h + "/t", hl = h + "/hl", a = s + "/area";
  return MakeDir(a) && MakeDir(a + "/mine") && GiveTo(a + "/mine", account) && MakeFile(a + "/mine/f") &&
         MakeDir(a + "/victim") && MakeFile(a + "/victim/f") &&
         MakeDir(o) && MakeFile(o + "/secret") && MakeDir(o + "/sub") && MakeFile(o + "/sub/g") &&
         MakeDir(s + "/data") && MakeFile(s + "/data/f") && MakeLink(s + "/data", s + "/rootlink") &&
         MakeLink("home", s + "/roothome") && MakeLink(o, s + "/rootout") &&
         MakeLink(h + "/app", s + "/rootapp") &&
         MakeDir(h) && GiveTo(h, account) && MakeLinkOwnedBy(o, h + "/app", account) &&
         MakeLinkOwnedBy("../outside", h + "/rel", account) &&
         MakeLinkOwnedBy(o + "/sub/g", h + "/file", account) &&
         MakeLinkOwnedBy(s + "/rootout", h + "/chain", account) && MakeLinkOwnedBy("t", h + "/mine", account) &&
         MakeDir(t) && GiveTo(t, account) && MakeFile(t + "/a") && MakeLink(o, t + "/in") &&
         MakeLinkOwnedBy(o + "/secret", t + "/in2", account) && MakeFile(t + "/own") &&
         GiveTo(t + "/own", account) && MakeHardLink(t + "/own", t + "/own2") && MakeDir(t + "/sub") &&
         MakeFile(t + "/sub/b") && MakeFile(t + "/z") &&
         MakeDir(hl) && GiveTo(hl, account) && MakeFile(hl + "/a") && MakeHardLink(o + "/secret", hl + "/h") &&
         MakeDir(hl + "/m") && MakeFile(hl + "/m/x") && MakeFile(hl + "/z") &&
         MakeLink("../outside", h + "/cache") &&
         linkat(AT_FDCWD, (s + "/rootout").c_str(), AT_FDCWD, (h + "/run").c_str(), 0) == 0 &&
         MakeLinkOwnedBy(a + "/mine", h + "/.cache", account);
}

enum Command { kGrant, kGrantRecursive, kEnsure, kEnsureForAccount };
enum Outcome {
  kDone,       // the success document
  kRefused,    // ("chown", the path given or `at`, EPERM)
  kNotCreated  // the creation failure, {}
};
enum Owner { kRoot, kAccount };

struct Case {
  Command command;
  std::string path;  // relative to S, as given to the tool after "S/"
  Outcome outcome;
  std::vector<std::pair<std::string, Owner>> changes;  // entries whose owner is new, or that are new
  std::string at = "";                                  // where a refusal happens, when not at the path
};

class HostileAccount : public AsRootForNobody {
 protected:
  // Runs one case on a fresh layout and checks its document and every owner.
  void Check(const Case& c) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& s = dir.path();
    ASSERT_TRUE(BuildLayout(s, nobody_.uid));
    Run(s, c, s + "/" + c.path);
  }

  // Runs one case on the layout in `s` with the path text `path`.
  void Run(const std::string& s, const Case& c, const std::string& path) {
    const std::map<std::string, long> before = OwnersBelow(s);
    ASSERT_EQ(before.count("outside/secret"), 1u);

    std::vector<std::string> args;
    switch (c.command) {
      case kGrant:
      case kGrantRecursive:
        args = {"fs.grantWriteAccess", "--path", path, "--username", "nobody"};
        if (c.command == kGrantRecursive) args.push_back("--recursive");
        break;
      case kEnsure:
      case kEnsureForAccount:
        args = {"fs.ensureDirWritable", "--path", path};
        if (c.command == kEnsureForAccount) args.insert(args.end(), {"--username", "nobody"});
        break;
    }
    ProcessOptions o;
    o.umask = 022;
    ProcessResult r = RunFsops(args, o);
    const std::string label = std::string(c.command == kGrant ? "grant " : c.command == kGrantRecursive ? "grant -R "
                                          : c.command == kEnsure ? "ensure " : "ensure --username ") + c.path;
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(r.err, "") << label;
    switch (c.outcome) {
      case kDone: EXPECT_EQ(r.out, SuccessDocument()) << label; break;
      case kRefused:
        EXPECT_EQ(r.out, PathFailureDocument("chown", c.at.empty() ? path : s + "/" + c.at, EPERM)) << label;
        break;
      case kNotCreated: EXPECT_EQ(r.out, CreationFailureDocument()) << label; break;
    }

    std::map<std::string, long> want = before;
    for (const auto& change : c.changes) {
      want[change.first] = change.second == kAccount ? static_cast<long>(nobody_.uid) : 0;
    }
    const std::map<std::string, long> after = OwnersBelow(s);
    EXPECT_EQ(OwnerDifferences(want, after), "") << label;
    for (const auto& e : after) {
      if (e.first.rfind("outside", 0) == 0) {
        EXPECT_EQ(e.second, 0) << label << ": " << e.first;
      }
    }
  }

};

TEST_F(HostileAccount, TheAccountsLinksToWhatItDoesNotOwnAreRefused) {
  const Case cases[] = {
      // Its link as the top: to a directory, as a link and walked through,
      // relative and absolute, to a file, through root's link to its link.
      {kGrant, "home/app", kRefused, {}},
      {kGrantRecursive, "home/app", kRefused, {}},
      {kGrantRecursive, "home/app/", kRefused, {}},
      {kGrantRecursive, "home/rel/", kRefused, {}},
      {kGrant, "home/file", kRefused, {}},
      {kGrantRecursive, "home/chain/", kRefused, {}},
      {kGrantRecursive, "rootapp/", kRefused, {}},
      // Its link on the way to the top.
      {kGrant, "home/app/sub", kRefused, {}},
      {kGrantRecursive, "home/app/sub", kRefused, {}},
      {kGrant, "home/rel/sub/g", kRefused, {}},
      {kGrantRecursive, "home/chain/sub", kRefused, {}},
      // An existing directory through it: found, not handed over.
      {kEnsureForAccount, "home/app", kRefused, {}},
      {kEnsureForAccount, "home/app/sub", kRefused, {}},
      {kEnsureForAccount, "rootapp/sub", kRefused, {}},
      // Levels beyond it: nothing is created, with or without an account.
      {kEnsureForAccount, "home/app/x", kNotCreated, {}},
      {kEnsure, "home/app/x", kNotCreated, {}},
      {kEnsureForAccount, "home/app/x/y", kNotCreated, {}},
      {kEnsure, "home/rel/x/y", kNotCreated, {}},
      {kEnsureForAccount, "home/chain/x", kNotCreated, {}},
      {kEnsureForAccount, "rootapp/sub/x", kNotCreated, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(HostileAccount, RootsLinksWhereTheAccountPutThemAreRefused) {
  const Case cases[] = {
      // Root's relative link, renamed by the account from where it led to
      // the account's own into its home, where it leads to root's.
      {kGrantRecursive, "home/cache/", kRefused, {}},
      {kGrant, "home/cache/sub", kRefused, {}},
      {kEnsureForAccount, "home/cache/app", kNotCreated, {}},
      {kEnsure, "home/cache/app", kNotCreated, {}},
      // A second name of root's link in root's directory, made in the
      // account's home.
      {kGrantRecursive, "home/run/", kRefused, {}},
      {kGrant, "home/run/secret", kRefused, {}},
      {kEnsureForAccount, "home/run/x", kNotCreated, {}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(HostileAccount, DotDotAfterTheAccountsLinkStaysInItsDirectories) {
  const Case cases[] = {
      // Its link leads to its own directory inside root's area; ".." leaves it.
      {kGrantRecursive, "home/.cache/../victim", kRefused, {}},
      {kGrant, "home/.cache/../victim/f", kRefused, {}},
      {kGrantRecursive, "home/.cache/..", kRefused, {}},
      {kEnsureForAccount, "home/.cache/../victim", kRefused, {}},
      {kEnsureForAccount, "home/.cache/../victim/x", kNotCreated, {}},
      // Its own directory, and levels made below it, keep working.
      {kGrantRecursive, "home/.cache/", kDone, {{"area/mine/f", kAccount}}},
      {kEnsureForAccount, "home/.cache/new/x/..", kDone, {{"area/mine/new", kAccount}, {"area/mine/new/x", kRoot}}},
  };
  for (const Case& c : cases) Check(c);
}

#ifdef __linux__
// A process of the account's that the tool's runs are aimed through: made
// non-dumpable, its /proc/PID directory and links are root's, while the
// working directory its cwd link leads to is its own choice.
class AccountProcess {
 public:
  AccountProcess(const Account& account, const std::string& cwd) {
    int ready[2];
    if (pipe(ready) != 0) return;
    if (pipe(hold_) != 0) {
      close(ready[0]);
      close(ready[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(hold_[1]);
      if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0 ||
          prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || chdir(cwd.c_str()) != 0) {
        _exit(1);
      }
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // Until the test closes its end.
      while (read(hold_[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char c = 0;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
  }
  ~AccountProcess() {
    if (pid_ <= 0) return;
    close(hold_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  AccountProcess(const AccountProcess&) = delete;
  AccountProcess& operator=(const AccountProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool ready_ = false;
};
#endif

TEST_F(HostileAccount, ProcLinksAreNotFollowed) {
#ifndef __linux__
  GTEST_SKIP() << "proc's links are Linux's";
#else
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string& s = dir.path();
  ASSERT_TRUE(BuildLayout(s, nobody_.uid));
  AccountProcess account(nobody_, s + "/outside");
  ASSERT_TRUE(account.ready());
  const std::string cwd = "/proc/" + std::to_string(account.pid()) + "/cwd";
  // What made the link look like one root chose.
  ASSERT_EQ(OwnerOf(cwd), 0);
  char text[PATH_MAX];
  const ssize_t n = readlink(cwd.c_str(), text, sizeof text);
  ASSERT_EQ(std::string(text, n > 0 ? static_cast<size_t>(n) : 0), s + "/outside");

  const Case cases[] = {
      {kGrant, cwd, kRefused, {}},
      {kGrantRecursive, cwd + "/", kRefused, {}},
      {kGrant, cwd + "/secret", kRefused, {}},
      {kEnsureForAccount, cwd, kNotCreated, {}},
      {kEnsureForAccount, cwd + "/new", kNotCreated, {}},
      {kEnsure, cwd + "/new", kNotCreated, {}},
  };
  for (const Case& c : cases) Run(s, c, c.path);
#endif
}

TEST_F(HostileAccount, ADirectoryRenamedOverTheLevelMadeIsNotHandedOver) {
#ifndef __linux__
  GTEST_SKIP() << "the tool is stopped at its calls with Linux's seccomp";
#else
  // At each call the tool makes on the leaf once it has made it, the
  // account renames root's directory of the same parent over the leaf.
  // Before the tool has entered what it made, it finds root's directory
  // there, which is not the one made, and fails. Once it holds the level
  // made, the change lands on that one, now removed; on Linux its check
  // that the level is empty, until it has read it to the end, meets a
  // directory the system no longer lists, and fails too. Root's directory
  // stays root's.
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir / "home", leaf = home + "/leaf", other = home + "/other";
  const std::vector<std::string> args = {"fs.ensureDirWritable", "--path", leaf, "--username", "nobody"};
  ProcessOptions o;
  o.umask = 022;
  // The home as laid, answering root's directory's examination.
  const auto lay_again = [&](struct stat* root_dir) {
    RunProgram({"/bin/rm", "-rf", home});
    return MakeDir(home) && GiveTo(home, nobody_.uid) && MakeDir(other) && MakeFile(other + "/f") &&
           lstat(other.c_str(), root_dir) == 0;
  };
  struct stat root_dir;
  ASSERT_TRUE(lay_again(&root_dir));
  const StoppedRun quiet = RunFsopsStopped(args, {}, o);
  ASSERT_EQ(quiet.setup_error, "");
  ASSERT_EQ(quiet.result.out, SuccessDocument());
  const std::vector<std::string>& calls = quiet.calls;
  const std::string on_leaf = "(" + leaf + ")", on_listing = "(" + leaf + "/.)";
  // The creation, the open that enters the level made, and the last
  // reading of it before its owner changes.
  size_t made = calls.size(), entered = calls.size(), checked = calls.size(), change = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (made == calls.size() && calls[i] == "mkdirat" + on_leaf) made = i;
    if (made < i && entered == calls.size() && calls[i] == "openat" + on_leaf) entered = i;
    if (made < i && change == calls.size() && calls[i] == "getdents64" + on_leaf) checked = i;
    const bool owner_change = calls[i].substr(0, calls[i].find('(')).find("chown") != std::string::npos;
    if (made < i && change == calls.size() && owner_change && calls[i].find(on_leaf) != std::string::npos) change = i;
  }
  ASSERT_LT(made, entered) << "no open of the leaf after its creation";
  ASSERT_LT(entered, checked) << "no reading of the leaf after its open";
  ASSERT_LT(checked, change) << "no owner change of the leaf after its reading";
  ASSERT_LT(change, calls.size());
#ifdef FSOPS_MACOS_RULES
  // The C library's stream, which the macOS layer reads a directory with,
  // ends at a directory removed (the kernel answers ENOENT there): the
  // level made reads as empty.
  const size_t refused_until = entered;
#else
  const size_t refused_until = checked;
#endif

  // From the call after the creation: a directory renamed to the leaf's
  // name before it is made is what the path names, the caller's word.
  size_t driven = 0;
  for (size_t i = made + 1; i < calls.size(); ++i) {
    const std::string& call = calls[i];
    const auto ends_with = [&](const std::string& tail) {
      return call.size() >= tail.size() && call.compare(call.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!ends_with(on_leaf) && !ends_with(on_listing)) continue;
    const std::string want = i <= refused_until ? CreationFailureDocument() : SuccessDocument();
    const std::string label = call + " #" + std::to_string(OccurrenceOf(calls, i));
    ASSERT_TRUE(lay_again(&root_dir)) << label;
    const StoppedRun run = RunFsopsStopped(
        args,
        {{label, CallNamed(call),
          [&] { return AsAccount(nobody_.uid, nobody_.gid, [&] { return rename(other.c_str(), leaf.c_str()) == 0; }); },
          OccurrenceOf(calls, i)}},
        o);
    ++driven;
    ASSERT_EQ(run.setup_error, "") << label;
    EXPECT_TRUE(run.AllReached()) << label << "\n" << run.Log();
    EXPECT_EQ(run.result.status, 0) << label;
    EXPECT_EQ(run.result.out, want) << label << "\n" << run.Log();
    struct stat st;
    ASSERT_EQ(lstat(leaf.c_str(), &st), 0) << label;
    EXPECT_TRUE(st.st_ino == root_dir.st_ino && st.st_dev == root_dir.st_dev) << label << ": not root's directory";
    EXPECT_EQ(st.st_uid, 0u) << label;
    EXPECT_EQ(OwnerOf(leaf + "/f"), 0) << label;
  }
  // The open and examination of the level made, its reading, its owner
  // change.
  EXPECT_GE(driven, 4u);
  std::printf("%zu interleavings driven\n", driven);
#endif
}

TEST_F(HostileAccount, ADirectoryRenamedOverTheLevelAsItAppears) {
#ifndef __linux__
  GTEST_SKIP() << "the account's watch on its home is Linux's inotify";
#else
  // The account watches its home on the processor the tool runs on, so
  // that the creation of the leaf wakes it at once, and renames root's
  // directory of the same parent over the leaf. Whichever moment the
  // rename meets, root's directory stays root's. Where it meets the tool
  // is the machine's: the test above makes it at each call.
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string home = dir.path() + "/home";
  ASSERT_TRUE(MakeDir(home) && GiveTo(home, nobody_.uid));
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  int swapped = 0, done = 0;
  const int runs = 40;
  for (int i = 0; i < runs; ++i) {
    const std::string name = "leaf" + std::to_string(i);
    const std::string leaf = home + "/" + name, other = home + "/other" + std::to_string(i);
    ASSERT_TRUE(MakeDir(other) && MakeFile(other + "/f"));
    struct stat root_dir;
    ASSERT_EQ(lstat(other.c_str(), &root_dir), 0);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
      close(ready[0]);
      alarm(30);  // should the leaf never appear
      if (setgroups(0, nullptr) != 0 || setgid(nobody_.gid) != 0 || setuid(nobody_.uid) != 0) _exit(1);
      const int watch = inotify_init1(IN_CLOEXEC);
      if (watch < 0 || inotify_add_watch(watch, home.c_str(), IN_CREATE) < 0) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      alignas(struct inotify_event) char buf[4096];
      for (;;) {
        const ssize_t n = read(watch, buf, sizeof buf);
        if (n <= 0) _exit(3);
        for (ssize_t at = 0; at < n;) {
          const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(buf + at);
          if (e->len > 0 && name == e->name) _exit(rename(other.c_str(), leaf.c_str()) == 0 ? 0 : 2);
          at += static_cast<ssize_t>(sizeof *e + e->len);
        }
      }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // The attacker and, through this process, the tool on one processor.
    ASSERT_EQ(sched_setaffinity(attacker, sizeof one, &one), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    ProcessOptions o;
    o.umask = 022;
    ProcessResult r = RunFsops({"fs.ensureDirWritable", "--path", leaf, "--username", "nobody"}, o);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    int status = 0;
    ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++swapped;

    EXPECT_EQ(r.status, 0) << i;
    EXPECT_TRUE(r.out == SuccessDocument() || r.out == CreationFailureDocument()) << i << ": " << r.out;
    if (r.out == SuccessDocument()) ++done;
    // Root's directory, under whichever name it has now.
    bool found = false;
    for (const std::string& path : {leaf, other}) {
      struct stat st;
      if (lstat(path.c_str(), &st) != 0 || st.st_ino != root_dir.st_ino || st.st_dev != root_dir.st_dev) continue;
      found = true;
      EXPECT_EQ(st.st_uid, 0u) << i << ": " << path;
      EXPECT_EQ(OwnerOf(path + "/f"), 0) << i << ": " << path;
    }
    EXPECT_TRUE(found) << i;
  }
  // The attack ran each time; how the runs ended is the race's.
  EXPECT_EQ(swapped, runs);
  RecordProperty("succeeded", done);
  std::printf("%d runs, %d refused the level (the rename came before the tool took it)\n", runs, runs - done);
#endif
}

TEST_F(HostileAccount, AHardLinkToRootsFileEndsTheWalkThere) {
  const Case cases[] = {
      // In byte order a, h, m, z: a changes, h is refused, m and z stay root's.
      {kGrantRecursive, "home/hl", kRefused, {{"home/hl/a", kAccount}}, "home/hl/h"},
      // As the top, recursive or not.
      {kGrant, "home/hl/h", kRefused, {}},
      {kGrantRecursive, "home/hl/h", kRefused, {}},
  };
  for (const Case& c : cases) Check(c);
}

#ifdef __linux__
// Root's link in S, whose list (or the link's own) another account's entry
// may open, read as macOS's kernel evaluates the entry. Only the
// macOS-rules build reads such lists, and no kernel here enforces them, so
// all they can show is a refusal; Linux's own lists show in the mode.
TEST_F(HostileAccount, RootsLinksWhereAnAccessListLetsTheAccountMoveThem) {
  using E = platform::AccessEntry;
  const uint32_t account = nobody_.uid;
  const struct {
    const char* what;
    std::vector<platform::AccessEntry> dir, link;
    bool refused;  // on macOS
  } cases[] = {
      {"generic write alone on the directory", {{E::kUser, account, platform::kAllowEntry, platform::kGenericWrite, 0}}, {},
       true},
      {"generic all on the directory", {{E::kUser, account, platform::kAllowEntry, platform::kGenericAll, 0}}, {}, true},
      {"a right nobody names", {{E::kUser, account, platform::kAllowEntry, uint64_t{1} << 27, 0}}, {}, true},
      {"generic write on the link itself", {}, {{E::kUser, account, platform::kAllowEntry, platform::kGenericWrite, 0}},
       true},
      {"inherit-only, for what is made inside", {{E::kUser, account, platform::kAllowEntry, platform::kGenericAll,
        platform::kOnlyInherit | platform::kDirectoryInherit}}, {}, false},
      {"a deny", {{E::kUser, account, platform::kDenyEntry, platform::kGenericAll, 0}}, {}, false},
  };
#ifdef FSOPS_MACOS_RULES
  const bool lists_read = true;
#else
  const bool lists_read = false;
#endif
  for (const auto& c : cases) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& s = dir.path();
    ASSERT_TRUE(BuildLayout(s, account));
    ASSERT_TRUE(StoreMacosList(s, c.dir)) << c.what;
    ASSERT_TRUE(StoreMacosList(s + "/rootlink", c.link)) << c.what;
    const bool refused = lists_read && c.refused;
    SCOPED_TRACE(c.what);
    Run(s, {kGrantRecursive, "rootlink/", refused ? kRefused : kDone,
            refused ? std::vector<std::pair<std::string, Owner>>{}
                    : std::vector<std::pair<std::string, Owner>>{{"data", kAccount}, {"data/f", kAccount}}},
        s + "/rootlink/");
  }
}
#endif

TEST_F(HostileAccount, TrustedLinksAndTheAccountsOwnObjectsKeepWorking) {
  const std::vector<std::pair<std::string, Owner>> tree_handed_over = {
      {"home/t/a", kAccount}, {"home/t/in", kAccount}, {"home/t/sub", kAccount},
      {"home/t/sub/b", kAccount}, {"home/t/z", kAccount}};
  const Case cases[] = {
      // Without an account nothing changes owner: an existing directory
      // through the account's link is simply there.
      {kEnsure, "home/app", kDone, {}},
      {kEnsure, "home/app/sub", kDone, {}},
      // Root's link as the top: only its target as a link, the tree below
      // it with a trailing separator; the link stays root's.
      {kGrantRecursive, "rootlink", kDone, {{"data", kAccount}}},
      {kGrantRecursive, "rootlink/", kDone, {{"data", kAccount}, {"data/f", kAccount}}},
      {kEnsureForAccount, "rootlink", kDone, {{"data", kAccount}}},
      // Through root's link levels are created; only the leaf is handed over.
      {kEnsureForAccount, "roothome/new/leaf", kDone, {{"home/new", kRoot}, {"home/new/leaf", kAccount}}},
      // The account's link to its own directory, as the top and on the way.
      {kGrantRecursive, "home/mine", kDone, {}},
      {kGrantRecursive, "home/mine/", kDone, tree_handed_over},
      {kGrant, "home/mine/sub", kDone, {{"home/t/sub", kAccount}}},
      {kEnsureForAccount, "home/mine/new", kDone, {{"home/t/new", kAccount}}},
      // A tree with two names of the account's own file and links inside:
      // each link changes, never what it points to.
      {kGrantRecursive, "home/t", kDone, tree_handed_over},
      {kGrant, "home/t/own2", kDone, {}},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
