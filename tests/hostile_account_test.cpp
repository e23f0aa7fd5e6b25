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
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "process.h"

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
bool BuildLayout(const std::string& s, uid_t account) {
  const std::string o = s + "/outside", h = s + "/home", t = h + "/t", hl = h + "/hl";
  return MakeDir(o) && MakeFile(o + "/secret") && MakeDir(o + "/sub") && MakeFile(o + "/sub/g") &&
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
         MakeDir(hl + "/m") && MakeFile(hl + "/m/x") && MakeFile(hl + "/z");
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

class HostileAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the tool must run as root here; run the tests as root";
    nobody_ = Nobody();
    if (!nobody_.found) GTEST_SKIP() << "no account named nobody on this machine";
  }

  // Runs one case on a fresh layout and checks its document and every owner.
  void Check(const Case& c) {
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string& s = dir.path();
    ASSERT_TRUE(BuildLayout(s, nobody_.uid));
    const std::map<std::string, long> before = OwnersBelow(s);
    ASSERT_EQ(before.count("outside/secret"), 1u);

    const std::string path = s + "/" + c.path;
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

  Account nobody_;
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
