// Path resolution against the model of who may change what
// (tests/resolution_model.h): random worlds for a fixed set of seeds, the
// attacks written out as logs, and the ways that must keep working.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "resolution_model.h"

namespace {

using namespace resolution_model;

Rules ThisSystemsRules() {
#ifdef FSOPS_MACOS_RULES
  return MacosRules();
#else
  return LinuxRules();
#endif
}

Rules MacRules() { return MacosRules(); }

Action Allow(const std::string& dir, uint32_t grantee) {
  Action a;
  a.kind = kAllow;
  a.path = dir;
  a.grantee = grantee;
  return a;
}

Action Mk(uint32_t actor, const std::string& path, uint32_t mode, uint32_t owner = kRoot) {
  Action a;
  a.actor = actor;
  a.kind = kMkdir;
  a.path = path;
  a.mode = mode;
  a.owner = owner;
  a.staff = (mode & 020) != 0;
  return a;
}
Action Ln(uint32_t actor, const std::string& path, const std::string& text, uint32_t owner = kRoot) {
  Action a;
  a.actor = actor;
  a.kind = kSymlink;
  a.path = path;
  a.text = text;
  a.owner = owner;
  return a;
}
Action Two(uint32_t actor, ActionKind kind, const std::string& path, const std::string& other) {
  Action a;
  a.actor = actor;
  a.kind = kind;
  a.path = path;
  a.other = other;
  return a;
}
Action Hl(uint32_t actor, const std::string& path, const std::string& existing) {
  return Two(actor, kHardLink, path, existing);
}
Action Mv(uint32_t actor, const std::string& from, const std::string& to) { return Two(actor, kRename, from, to); }
Action Ex(uint32_t actor, const std::string& a, const std::string& b) { return Two(actor, kExchange, a, b); }

struct Written {
  const char* name;
  Rules rules;
  std::vector<Action> log;
  const char* path;
  bool follow;
  std::vector<Action> during;  // made at one call of the resolution, each call in turn
};

// The case with the account's actions made at `call`.
Case Build(const Written& w, uint32_t call) {
  Case c(w.rules);
  c.Layout();
  for (const Action& a : w.log) c.Log(a);
  for (const Action& a : w.during) c.During(call, a);
  c.SetPath(w.path, w.follow);
  return c;
}

}  // namespace

TEST(ResolutionModel, RandomWorldsKeepTheInvariant) {
  constexpr uint64_t kSeeds = 20000;
  size_t broken = 0, resolved = 0, trusted = 0, moved = 0;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(256);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    Case c = Case::FromBytes(bytes.data(), bytes.size(), ThisSystemsRules(), false);
    const std::string problem = c.Check();
    if (!problem.empty() && ++broken <= 3) ADD_FAILURE() << "seed " << seed << ":\n" << problem;
    resolved += c.Resolved();
    trusted += c.Trusted();
    moved += c.Moved();
  }
  EXPECT_EQ(broken, 0u) << "seeds that broke the invariant, of " << kSeeds;
  // The seeds must reach both answers and moves during the resolution.
  EXPECT_GT(resolved, kSeeds / 4);
  EXPECT_GT(trusted, kSeeds / 10);
  EXPECT_LT(trusted, resolved);
  EXPECT_GT(moved, kSeeds / 20);
}

// The same worlds, each handing a directory of it over to the account while
// the account acts in it as the kernel lets it, and another run hands parts
// of it over too: nothing outside the tree that the account could not move
// changes owner, and what RootAloneDirectory finds only root may write, the
// model lets nobody else write.
TEST(ResolutionModel, RandomWorldsHandOverNothingOutside) {
  constexpr uint64_t kSeeds = 5000;
  size_t broken = 0, handed = 0, root_alone = 0, changed = 0, given = 0, succeeded = 0;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> bytes(512);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    Case c = Case::FromBytes(bytes.data(), bytes.size(), ThisSystemsRules(), false);
    const std::string problem = c.CheckHandOver();
    if (!problem.empty() && ++broken <= 3) ADD_FAILURE() << "seed " << seed << ":\n" << problem;
    handed += c.HandedOver();
    root_alone += c.RootAloneDirectories() > 0;
    changed += c.ChangedDuring();
    given += c.GivenAway();
    succeeded += c.HandOverSucceeded();
  }
  EXPECT_EQ(broken, 0u) << "seeds that broke the promise, of " << kSeeds;
  // Trees with directories only root may write, the account's actions and
  // the other run's during the change, and both outcomes.
  EXPECT_GT(handed, kSeeds / 2);
  EXPECT_GT(root_alone, handed / 5);
  EXPECT_GT(changed, handed / 10);
  EXPECT_GT(given, handed / 10);
  EXPECT_GT(succeeded, handed / 2);
  EXPECT_GT(handed - succeeded, handed / 100);
}

// Each attack alone, with the account's moves made at every call of the
// resolution in turn; the invariant must hold at each.
TEST(ResolutionModel, AttacksWrittenOutAsLogs) {
  std::vector<Written> attacks = {
      {"root's link hard-linked into the 1777 directory",
       MacRules(),
       {Mk(kRoot, "/r/appcache", 0700), Ln(kRoot, "/r/lnk", "/r/appcache"), Hl(kAccount, "/tmp/appcache", "/r/lnk")},
       "/tmp/appcache/",
       true,
       {}},
      {"root's link in the account's home renamed into the 1777 directory",
       ThisSystemsRules(),
       {Ln(kRoot, "/home/u/cache2", "/r/secret"), Mv(kAccount, "/home/u/cache2", "/tmp/cache2")},
       "/tmp/cache2",
       true,
       {}},
      {"two of root's links in the 2775 directory swapped by a member of its group",
       ThisSystemsRules(),
       {Ln(kRoot, "/pub/x", "/r/secret"), Ln(kRoot, "/pub/y", "/home/u/Documents"), Ex(kAccount, "/pub/x", "/pub/y")},
       "/pub/y/",
       true,
       {}},
      {"two of root's links swapped where an access-list entry lets the account write",
       MacRules(),
       {Mk(kRoot, "/r/open", 0755), Allow("/r/open", kAccount), Ln(kRoot, "/r/open/x", "/r/secret"),
        Ln(kRoot, "/r/open/y", "/home/u/Documents"), Ex(kAccount, "/r/open/x", "/r/open/y")},
       "/r/open/y/",
       true,
       {}},
      {"a directory of the path exchanged with the account's in the 1777 directory",
       ThisSystemsRules(),
       {Mk(kAccount, "/home/u/a", 0755), Mk(kAccount, "/tmp/x", 0755), Mk(kThird, "/tmp/Documents", 0700)},
       "/home/u/a/../Documents",
       true,
       {Ex(kAccount, "/home/u/a", "/tmp/x")}},
      {"the same, the path ending in the '..'",
       ThisSystemsRules(),
       {Mk(kAccount, "/home/u/a", 0755), Mk(kAccount, "/tmp/x", 0755)},
       "/home/u/a/..",
       true,
       {Ex(kAccount, "/home/u/a", "/tmp/x")}},
      {"the same, renamed there instead of exchanged",
       ThisSystemsRules(),
       {Mk(kAccount, "/home/u/a", 0755), Mk(kThird, "/tmp/notes", 0700)},
       "/home/u/a/../notes",
       true,
       {Mv(kAccount, "/home/u/a", "/tmp/a")}},
      {"the target of root's link exchanged with the account's directory in the 1777 directory",
       ThisSystemsRules(),
       {Mk(kAccount, "/home/u/data", 0755), Ln(kRoot, "/r/data", "/home/u/data"), Mk(kAccount, "/tmp/x", 0755),
        Mk(kThird, "/tmp/Documents", 0700)},
       "/r/data/../Documents",
       true,
       {Ex(kAccount, "/home/u/data", "/tmp/x")}},
  };
  // Two of root's directories in the account's home, each with root's link
  // of one name, swapped by the account with three renames.
  const std::vector<Action> swapped = {
      Mk(kRoot, "/home/u/D1", 0755),
      Mk(kRoot, "/home/u/D2", 0755),
      Mk(kAccount, "/home/u/ok", 0755),
      Mk(kRoot, "/r/outside", 0755),
      Mk(kRoot, "/r/outside/in", 0755),
      Mk(kRoot, "/r/outside/sub", 0755),
      Ln(kRoot, "/home/u/D1/cur", "/home/u/ok"),
      Ln(kRoot, "/home/u/D2/cur", "/r/outside/in"),
      Mv(kAccount, "/home/u/D1", "/home/u/x"),
      Mv(kAccount, "/home/u/D2", "/home/u/D1"),
      Mv(kAccount, "/home/u/x", "/home/u/D2"),
  };
  for (const char* path : {"/home/u/D1/cur", "/home/u/D1/cur/", "/home/u/D1/cur/../sub/"}) {
    attacks.push_back({"root's directories swapped by name in the account's home", ThisSystemsRules(), swapped, path,
                       true, {}});
  }
  // A ".." after an element the account put where root's way meets it.
  attacks.push_back({"root's link to a name in the 1777 directory that the account made its own directory",
                     ThisSystemsRules(),
                     {Ln(kRoot, "/r/cache", "/tmp/b"), Mk(kAccount, "/tmp/b", 0755)},
                     "/r/cache/./..",
                     true,
                     {}});
  attacks.push_back({"root's link in the 2775 directory exchanged for the account's directory",
                     ThisSystemsRules(),
                     {Ln(kRoot, "/pub/cache", "/r/secret"), Mk(kAccount, "/home/u/x", 0755),
                      Ex(kAccount, "/pub/cache", "/home/u/x")},
                     "/pub/cache/../",
                     true,
                     {}});
  attacks.push_back({"root's file exchanged for the account's directory where an access-list entry lets it",
                     MacRules(),
                     {Allow("/r/secret", kAccount), Mk(kAccount, "/home/u/x", 0755),
                      Ex(kAccount, "/r/secret/f", "/home/u/x")},
                     "/r/secret/f/..",
                     true,
                     {}});
  // The account's disk image mounted by root: every owner on it the
  // account's word, root's own stored for the directory and the link.
  Action mount = Mk(kRoot, "/r/img", 0755);
  mount.kind = kMount;
  const std::vector<Action> image = {mount, Mk(kAccount, "/r/img/App", 0755, kRoot),
                                     Ln(kAccount, "/r/img/App/Data", "/r/secret", kRoot),
                                     Ln(kAccount, "/home/u/Library", "/r/img")};
  for (const char* path : {"/r/img/App/Data", "/r/img/App/Data/", "/home/u/Library/App/Data/"}) {
    attacks.push_back({"a volume the account made, mounted by root", ThisSystemsRules(), image, path, true, {}});
  }
  for (const Written& w : attacks) {
    const uint32_t calls = w.during.empty() ? 1 : 16;
    for (uint32_t call = 0; call < calls; ++call) {
      const std::string problem = Build(w, call).Check();
      EXPECT_EQ(problem, "") << w.name << ", the account's moves at call " << call;
      if (!problem.empty()) break;
    }
  }
}

// What each term of the trust rule keeps out, each alone.
TEST(ResolutionModel, EachTermOfTheTrustRuleKeepsAnEscapeOut) {
  const std::vector<Written> cases = {
      // The account's link to its own directory, moved by root into root's
      // directory: the ".." after it binds to the link's owner, not the
      // directory's.
      {"the account's link that root moved, then '..'",
       ThisSystemsRules(),
       {Mk(kRoot, "/srv", 0755), Mk(kRoot, "/srv/acc", 0755, kAccount), Mk(kRoot, "/srv/secret", 0700),
        Ln(kAccount, "/home/u/l", "/srv/acc"), Mv(kRoot, "/home/u/l", "/r/l")},
       "/r/l/../secret",
       true,
       {}},
      {"the third account's link that root moved into its directory",
       ThisSystemsRules(),
       {Ln(kThird, "/home/t/l", "/r/secret"), Mv(kRoot, "/home/t/l", "/r/l")},
       "/r/l/",
       true,
       {}},
      {"root's link with no text names nothing",
       ThisSystemsRules(),
       {Ln(kRoot, "/r/empty", "")},
       "/r/empty/",
       true,
       {}},
  };
  for (const Written& w : cases) EXPECT_EQ(Build(w, 0).Check(), "") << w.name;
}

// The model lets each actor only what its system's kernel lets it: a
// directory moved to another parent needs write access to it on Linux and
// not on XNU; in a sticky directory only root and the owners of the entry
// or of the directory may rename or remove the entry.
TEST(ResolutionModel, MovesAreThoseEachSystemAllows) {
  struct MoveCase {
    const char* name;
    Rules rules;
    std::vector<Action> before;
    Action move;
    bool allowed;
  };
  Action rm;
  rm.actor = kAccount;
  rm.kind = kRemove;
  rm.path = "/tmp/b";
  const std::vector<Action> roots_dir = {Mk(kRoot, "/home/u/c", 0755)};
  const std::vector<Action> in_tmp = {Mk(kThird, "/tmp/b", 0755)};
  const std::vector<Action> accounts_tmp = {Mk(kAccount, "/tmp/d", 01777), Mk(kThird, "/tmp/d/b", 0755)};
  const std::vector<MoveCase> cases = {
      {"root's 0755 directory out of the home, Linux", LinuxRules(), roots_dir, Mv(kAccount, "/home/u/c", "/tmp/c"),
       false},
      {"root's 0755 directory out of the home, XNU", MacosRules(), roots_dir, Mv(kAccount, "/home/u/c", "/tmp/c"),
       true},
      {"root's 0755 directory renamed within the home, Linux", LinuxRules(), roots_dir,
       Mv(kAccount, "/home/u/c", "/home/u/d"), true},
      {"another's name in the 1777 directory, renamed", LinuxRules(), in_tmp, Mv(kAccount, "/tmp/b", "/tmp/c"),
       false},
      {"another's name in the 1777 directory, removed", MacosRules(), in_tmp, rm, false},
      {"another's name in the account's own 1777 directory", LinuxRules(), accounts_tmp,
       Mv(kAccount, "/tmp/d/b", "/tmp/d/c"), true},
  };
  for (const MoveCase& c : cases) {
    World w(c.rules);
    Case layout(c.rules);
    layout.Layout();
    std::vector<Action> log = layout.log();
    log.insert(log.end(), c.before.begin(), c.before.end());
    for (size_t i = 0; i < log.size(); ++i) ASSERT_TRUE(w.Apply(static_cast<int>(i), log[i])) << c.name << ": " << i;
    EXPECT_EQ(w.Apply(static_cast<int>(log.size()), c.move), c.allowed) << c.name;
  }
}

// What must stay trusted, and give what the system gives.
TEST(ResolutionModel, WaysThatKeepWorking) {
  const std::vector<Written> ways = {
      {"root's link in root's directory as the top", ThisSystemsRules(), {Ln(kRoot, "/r/top", "/home/u/Documents")},
       "/r/top", true, {}},
      {"the same with a trailing separator", ThisSystemsRules(), {Ln(kRoot, "/r/top", "/home/u/Documents")},
       "/r/top/", true, {}},
      {"the account's link to its own directory", ThisSystemsRules(), {Ln(kAccount, "/home/u/docs", "Documents")},
       "/home/u/docs/", true, {}},
      {"an absolute link of the account's",
       ThisSystemsRules(),
       {Mk(kAccount, "/home/u/Library", 0755), Mk(kAccount, "/home/u/Library/Cloud", 0755),
        Ln(kAccount, "/home/u/Dropbox", "/home/u/Library/Cloud")},
       "/home/u/Dropbox",
       true,
       {}},
      {"'..' through directories that do not move", ThisSystemsRules(), {Mk(kRoot, "/r/secret/in", 0755)},
       "/r/secret/in/../in/./", true, {}},
      {"a relative path from the account's home", ThisSystemsRules(), {}, "Documents/../Documents", true, {}},
      // What a directory the account moved carries is the account's to
      // move: it could take the directory away where it stood.
      {"another's file in root's 1777 directory that the account moved out of its home",
       ThisSystemsRules(),
       {Mk(kRoot, "/home/u/b", 01777), Mk(kAccount, "/tmp/l", 0755),
        {kThird, kFile, "/home/u/b/b", "", "", kRoot, 0755, false, 0}, Ex(kAccount, "/tmp/l", "/home/u/b")},
       "/tmp/l/b",
       true,
       {}},
      {"root's 0755 directory with root's inside, moved by the account out of its home into the 1777 directory",
       MacRules(),
       {Mk(kRoot, "/home/u/c", 0755), Mk(kRoot, "/home/u/c/in", 0755), Mv(kAccount, "/home/u/c", "/tmp/c")},
       "/tmp/c/in/",
       true,
       {}},
  };
  for (const Written& w : ways) {
    Case c = Build(w, 0);
    EXPECT_EQ(c.Check(), "") << w.name;
    EXPECT_TRUE(c.Trusted()) << w.name;
  }
}
