#include "ownership/hand_over.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>

#include "failure_text.h"
#include "fake_trees.h"
#include "ownership/sole_name.h"

using Log = std::vector<std::string>;

namespace {

// The log without the closing of descriptors, which every test checks
// through open_now instead.
Log WithoutCloses(const Log& log) {
  Log out;
  for (const std::string& l : log) {
    if (l.compare(0, 6, "close ") != 0) out.push_back(l);
  }
  return out;
}

}  // namespace

TEST(GrantWriteAccess, WorkedExampleCallSequence) {
  FakeFileSystem fs;
  fs.enforces_ownership = false;  // the full form of the walk
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(WithoutCloses(fs.log), (Log{
                                       "getpwnam_r bob 1024",
                                       "open /",
                                       "open / d",
                                       "fchown /d 501",
                                       "openat /d . nofollow",
                                       "fstat /d",
                                       "opendir /d",
                                       "fstatat /d a",
                                       "open /d a",
                                       // changed lately (the fake's clock stands still): watched
                                       // before its count is read again
                                       "watch /d/a",
                                       "fstat /d/a",
                                       "fstatat /d b",  // a directory: the batch before it is visited
                                       // a's name still leads to it once renames in /d settled,
                                       // and no link or unlink of it was notified
                                       "settle /d",
                                       "fstatat /d a",
                                       "linkschanged /d/a",
                                       "unwatch /d/a",
                                       "fchown /d/a 501",
                                       "openat /d b nofollow",
                                       "fstat /d/b",
                                       "opendir /d/b",
                                       "fchown /d/b 501",  // after its listing, before its entries
                                       "fstatat /d/b x",
                                       "open /d/b x",
                                       "watch /d/b/x",
                                       "fstat /d/b/x",
                                       "settle /d/b",
                                       "fstatat /d/b x",
                                       "linkschanged /d/b/x",
                                       "unwatch /d/b/x",
                                       "fchown /d/b/x 501",
                                       "fstatat /d l",
                                       "open /d l",
                                       "watch /d/l",
                                       "fstat /d/l",
                                       "settle /d",
                                       "fstatat /d l",
                                       "linkschanged /d/l",
                                       "unwatch /d/l",
                                       "fchown /d/l 501",  // the link itself
                                   }));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(GrantWriteAccess, ListedKindsSpareTheExaminationByName) {
  FakeFileSystem fs;
  fs.enforces_ownership = false;  // the full form of the walk
  fs.report_kinds = true;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Nothing is examined by name before it is opened: a directory is bound
  // by its open and the examination through it, the others are opened
  // first, and their names checked after the settle.
  EXPECT_EQ(fs.Calls("fstatat"), (Log{"fstatat /d a", "fstatat /d/b x", "fstatat /d l"}));
  EXPECT_EQ(fs.Calls("open /d "), (Log{"open /d a", "open /d l"}));
  EXPECT_EQ(WithoutCloses(fs.log)[7], "open /d a");  // right after the listing of /d
  const Log log = WithoutCloses(fs.log);
  const auto b = std::find(log.begin(), log.end(), "openat /d b nofollow");
  ASSERT_NE(b, log.end());
  EXPECT_EQ(*(b - 1), "fchown /d/a 501");  // the batch before it, visited first
  // Its examination brings its access list along (fstatx).
  EXPECT_EQ(Log(b, b + 4), (Log{"openat /d b nofollow", "fstatx /d/b", "opendir /d/b", "fchown /d/b 501"}));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.open_now, 0);
}

// A name the listing calls a directory is opened as one at once, without
// following a link. What it is by then decides: still a directory, it is
// listed through that descriptor; gone, it fails as any entry gone after the
// listing; anything else, a link included, is examined and handed over as
// what it is now, through a descriptor of its own.
TEST(GrantWriteAccess, WhatTheOpenOfAListedDirectoryFinds) {
  auto gone = [](FakeFileSystem& fs) { fs.Move("/d/b", "/elsewhere"); };
  auto file = [](FakeFileSystem& fs) {
    fs.Move("/d/b", "/elsewhere");
    fs.AddFile("/d/b");
  };
  auto link = [](FakeFileSystem& fs) {
    fs.Move("/d/b", "/elsewhere");
    fs.AddLink("/d/b", "/outside");
  };
  // Opened as an entry, b waits in the batch with c.
  const Log as_an_entry = {"openat /d b nofollow", "open /d b", "watch /d/b", "fstat /d/b", "open /d c"};
  const struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> change;  // at the open of /d/b
    std::deque<int> open_answers;                  // injected before the open acts
    std::deque<int> fstat_answers;                 // and for its examination
    const char* document;                          // "" for success
    Log calls_from_the_open;                       // the calls from the open of /d/b on
    bool handed_over;                              // what /d/b is at the end, and /d/c after it
  } cases[] = {
      {"still a directory", nullptr, {}, {}, "",
       {"openat /d b nofollow", "fstatx /d/b", "opendir /d/b", "fchown /d/b 501", "open /d/b x"}, true},
      {"gone", gone, {}, {}, "lstat /d/b: no such file or directory", {"openat /d b nofollow"}, false},
      {"a file now", file, {}, {}, "", as_an_entry, true},
      {"a link now (ELOOP)", link, {}, {}, "", as_an_entry, true},
      {"a link, answered ENOTDIR", link, {ENOTDIR}, {}, "", as_an_entry, true},
      {"a link, answered EMLINK", link, {EMLINK}, {}, "", as_an_entry, true},
      {"unreadable", [](FakeFileSystem& fs) { fs.SetUnreadable("/d/b"); }, {}, {}, "open /d/b: permission denied",
       {"openat /d b nofollow"}, false},
      {"its examination fails", nullptr, {}, {EIO}, "open /d/b: input/output error",
       {"openat /d b nofollow", "fstatx /d/b"}, false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.report_kinds = true;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    fs.AddFile("/d/a");
    fs.AddDir("/d/b");
    fs.AddFile("/d/b/x");
    fs.AddFile("/d/c");
    fs.AddDir("/outside");
    fs.AddFile("/outside/secret");
    fs.on_call = [&](const std::string& call) {
      if (call == "openat /d b nofollow" && c.change) c.change(fs);
    };
    if (!c.open_answers.empty()) fs.failures["openat /d b nofollow"] = c.open_answers;
    if (!c.fstat_answers.empty()) fs.failures["fstatx /d/b"] = c.fstat_answers;
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_EQ(s ? FailureText(*s) : "", c.document) << c.what;
    const Log log = WithoutCloses(fs.log);
    // Only the check after the settle examines b's name, when b is no
    // directory.
    const bool an_entry = c.calls_from_the_open == as_an_entry;
    EXPECT_EQ(std::count(log.begin(), log.end(), "fstatat /d b"), an_entry ? 1 : 0) << c.what;
    const auto open = std::find(log.begin(), log.end(), "openat /d b nofollow");
    ASSERT_NE(open, log.end()) << c.what;
    EXPECT_EQ(*(open - 1), "fchown /d/a 501") << c.what;  // the batch before it, visited first
    const size_t n = std::min(c.calls_from_the_open.size(), static_cast<size_t>(log.end() - open));
    EXPECT_EQ(Log(open, open + static_cast<std::ptrdiff_t>(n)), c.calls_from_the_open) << c.what;
    if (fs.Exists("/d/b")) {
      EXPECT_EQ(fs.Owner("/d/b"), c.handed_over ? 501u : 0u) << c.what;
    }
    EXPECT_EQ(fs.Owner("/d/c"), c.handed_over ? 501u : 0u) << c.what;
    // Whatever stood there, nothing outside the tree changes.
    EXPECT_EQ(fs.Owner("/outside"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << c.what;
    if (fs.Exists("/elsewhere")) {
      EXPECT_EQ(fs.Owner("/elsewhere"), 0u) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }

  // A listing that cannot tell kinds still examines the name first, and the
  // directory opened must be the one examined.
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/d");
  fs.AddDir("/d/b");
  fs.AddDir("/other");
  fs.on_call = [&](const std::string& call) {
    if (call == "openat /d b nofollow") {
      fs.Move("/d/b", "/elsewhere");
      fs.Move("/other", "/d/b");
    }
  };
  MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
  EXPECT_EQ(s ? FailureText(*s) : "", "open /d/b: no such file or directory");
  EXPECT_EQ(fs.Calls("fstatat /d b"), (Log{"fstatat /d b"}));
  EXPECT_EQ(fs.Owner("/d/b"), 0u);
  EXPECT_EQ(fs.Owner("/elsewhere"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

// The files between two directories are one batch: all examined, then one
// wait for renames in their directory, then each checked and changed in
// order. The first failure in that order ends the walk, after every entry
// before it changed and before any after it.
TEST(GrantWriteAccess, ConsecutiveFilesShareOneSettle) {
  FakeFileSystem fs;
  fs.enforces_ownership = false;  // the full form of the walk
  fs.report_kinds = true;
  fs.accounts["bob"] = 501;
  fs.AddDir("/d");
  for (const char* f : {"/d/a", "/d/b", "/d/c", "/d/e", "/d/f"}) fs.AddFile(f);
  fs.AddDir("/d/m");
  fs.AddFile("/d/z");
  fs.AddFile("/outside");
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("settle"), (Log{"settle /d", "settle /d"}));  // a to f, then z
  Log order;
  for (const std::string& call : fs.Calls("fchown")) order.push_back(call);
  EXPECT_EQ(order, (Log{"fchown /d 501", "fchown /d/a 501", "fchown /d/b 501", "fchown /d/c 501", "fchown /d/e 501",
                        "fchown /d/f 501", "fchown /d/m 501", "fchown /d/z 501"}));
  EXPECT_EQ(fs.open_now, 0);

  // c becomes a second name of a file outside after the batch's settle.
  FakeFileSystem later;
  later.enforces_ownership = false;  // the full form of the walk
  later.report_kinds = true;
  later.accounts["bob"] = 501;
  later.AddDir("/d");
  for (const char* f : {"/d/a", "/d/b", "/d/c", "/d/e"}) later.AddFile(f);
  later.AddFile("/outside");
  later.on_call = [&](const std::string& call) {
    if (call == "settle /d") later.AddHardLink("/d/c2", "/d/c");
  };
  MaybeFailure s = GrantWriteAccess(later, "/d", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "chown /d/c: operation not permitted");
  EXPECT_EQ(later.Owner("/d/b"), 501u);
  EXPECT_EQ(later.Owner("/d/c"), 0u);
  EXPECT_EQ(later.Owner("/d/e"), 0u);
  EXPECT_EQ(later.open_now, 0);
}

TEST(GrantWriteAccess, WithoutRecursiveOnlyThePathChanges) {
  FakeFileSystem fs;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", false));
  EXPECT_EQ(WithoutCloses(fs.log), (Log{"getpwnam_r bob 1024", "open /", "open / d", "fchown /d 501"}));
  EXPECT_EQ(fs.Owner("/d/a"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(GrantWriteAccess, RecursiveOnAFileChangesItWithoutAWalk) {
  FakeFileSystem fs;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d/a", "bob", true));
  // The top is examined again once the clock is read.
  EXPECT_EQ(WithoutCloses(fs.log), (Log{"getpwnam_r bob 1024", "open /", "open / d", "open /d a", "fstat /d/a",
                                        "watch /d/a",
                                        "fstat /d/a", "settle /d", "fstatat /d a", "linkschanged /d/a",
                                        "unwatch /d/a", "fchown /d/a 501"}));
  EXPECT_EQ(fs.Owner("/d/a"), 501u);
}

TEST(GrantWriteAccess, UnknownAccountChangesNothing) {
  FakeFileSystem fs;
  ExampleTree(fs);
  MaybeFailure s = GrantWriteAccess(fs, "/d", "", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "user  not found. user: unknown user ");
  EXPECT_EQ(fs.log, (Log{"getpwnam_r  1024"}));
  EXPECT_EQ(fs.Owner("/d"), 0u);
}

TEST(GrantWriteAccess, FailuresOfTheTop) {
  const struct {
    const char* path;
    const char* inject;  // call to fail, or empty
    int err;
    const char* op;
  } cases[] = {
      {"/nope", "", ENOENT, "chown"},
      {"", "", ENOENT, "chown"},
      {"/d/a/", "", ENOTDIR, "chown"},
      {"/d", "open / d", EIO, "chown"},  // resolving it
      {"/d", "fchown /d 501", EPERM, "chown"},
      {"/d", "openat /d . nofollow", EACCES, "open"},
      {"/d", "opendir /d", ENOMEM, "fdopendir"},
      {"/d", "readdir /d", EIO, "readdir"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    ExampleTree(fs);
    if (*c.inject) fs.failures[c.inject] = {c.err};
    MaybeFailure s = GrantWriteAccess(fs, c.path, "bob", true);
    ASSERT_TRUE(s) << c.path << " " << c.inject;
    ASSERT_TRUE(s->AsPath()) << c.inject;
    EXPECT_STREQ(OpText(s->AsPath()->Op), c.op) << c.inject;
    EXPECT_EQ(s->AsPath()->Path, c.path) << c.inject;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.inject;
    EXPECT_EQ(fs.Owner("/d/a"), 0u) << c.inject;
    EXPECT_EQ(fs.open_now, 0) << c.inject;
  }
}

TEST(GrantWriteAccess, ChownFailureOfTheTopStopsBeforeTheWalk) {
  FakeFileSystem fs;
  fs.enforces_ownership = false;  // the full form of the walk
  ExampleTree(fs);
  fs.failures["fchown /d 501"] = {EPERM};
  MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "chown /d: operation not permitted");
  EXPECT_EQ(fs.Calls("openat").size(), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(GrantWriteAccess, LinkAsTop) {
  {
    // Examined as a link: only the top is visited; the change followed it.
    FakeFileSystem fs;
    ExampleTree(fs);
    fs.AddLink("/t", "/d");
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true));
    EXPECT_EQ(WithoutCloses(fs.log),
              (Log{"getpwnam_r bob 1024", "open /", "open / t", "acl /", "acl /t", "readlink /t", "open /", "open / d",
                   "fchown /d 501"}));
    EXPECT_EQ(fs.Owner("/d"), 501u);
    EXPECT_EQ(fs.Owner("/t"), 0u);
    EXPECT_EQ(fs.Owner("/d/a"), 0u);
    EXPECT_EQ(fs.open_now, 0);
  }
  for (const char* top : {"/t/", "/t/./"}) {
    // A trailing separator resolves the link; entries carry reduced paths.
    FakeFileSystem fs;
    ExampleTree(fs);
    fs.AddLink("/t", "/d");
    std::vector<std::string> paths;
    MaybeFailure s = GrantWriteAccess(fs, top, "bob", true);
    EXPECT_FALSE(s) << FailureText(*s);
    for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << top << p;
    EXPECT_EQ(fs.Owner("/t"), 0u);
    EXPECT_EQ(fs.Calls("fchown /d "), (Log{"fchown /d 501"}));  // the top once
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(GrantWriteAccess, PathTextsBelowTheTopAreReduced) {
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.failures["fchown /d/b 501"] = {EPERM};
  MaybeFailure s = GrantWriteAccess(fs, "/d/./", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "chown /d/b: operation not permitted");
}

TEST(GrantWriteAccess, NamesInUnsignedByteOrder) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/d");
  for (const char* n : {"b", "\xff", "ab", "a", "B", "a0"}) fs.AddFile(std::string("/d/") + n);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("open /d "),
            (Log{"open /d B", "open /d a", "open /d a0", "open /d ab", "open /d b", "open /d \xff"}));
}

TEST(GrantWriteAccess, EntryDeletedAfterItsDirectoryWasListed) {
  {
    FakeFileSystem fs;
    ExampleTree(fs);
    fs.AddFile("/d/b/y");
    fs.on_call = [&](const std::string& call) {
      if (call == "fstatat /d/b x") fs.Remove("/d/b/x");
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AsPath());
    EXPECT_EQ(s->AsPath()->Op, PathOp::Lstat);
    EXPECT_EQ(s->AsPath()->Path, "/d/b/x");
    EXPECT_EQ(s->AsPath()->Err, ENOENT);
    EXPECT_EQ(fs.Owner("/d/a"), 501u);  // before it
    EXPECT_EQ(fs.Owner("/d/b"), 501u);
    EXPECT_EQ(fs.Owner("/d/b/y"), 0u);  // after it
    EXPECT_EQ(fs.Owner("/d/l"), 0u);
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(GrantWriteAccess, EntryDeletedBetweenExaminationAndOwnerChange) {
  {
    // Through its descriptor, the change lands on the entry examined.
    FakeFileSystem fs;
    ExampleTree(fs);
    int node = fs.Find("/d/a");
    fs.on_call = [&](const std::string& call) {
      if (call == "fchown /d/a 501") fs.Remove("/d/a");
    };
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
    EXPECT_EQ(fs.Owner("/d/b"), 501u);
    EXPECT_GT(node, 0);
  }
}

TEST(GrantWriteAccess, DirectoryThatCannotBeOpened) {
  const struct {
    const char* what;
    std::function<void(FakeFileSystem&)> setup;
    const char* op;
    int err;
  } cases[] = {
      {"open refused",
       [](FakeFileSystem& fs) { fs.failures["openat /d b nofollow"] = {EACCES}; }, "open", EACCES},
      {"removed after examination",
       [](FakeFileSystem& fs) {
         fs.on_call = [&fs](const std::string& call) {
           if (call == "openat /d b nofollow") {
             fs.Remove("/d/b/x");
             fs.Remove("/d/b");
           }
         };
       },
       "open", ENOENT},
      {"swapped for a link to a directory outside",
       [](FakeFileSystem& fs) {
         fs.on_call = [&fs](const std::string& call) {
           if (call == "openat /d b nofollow") {
             fs.Move("/d/b", "/d/b.moved");
             fs.AddLink("/d/b", "/etc");
           }
         };
       },
       "open", ELOOP},
      {"swapped for another directory",
       [](FakeFileSystem& fs) {
         fs.on_call = [&fs](const std::string& call) {
           if (call == "openat /d b nofollow") {
             fs.Move("/d/b", "/d/b.moved");
             fs.AddDir("/d/b");
             fs.AddFile("/d/b/other");
           }
         };
       },
       "open", ENOENT},
      {"stream refused", [](FakeFileSystem& fs) { fs.failures["opendir /d/b"] = {EMFILE}; }, "fdopendir", EMFILE},
      {"stream refused at the duplicate",
       [](FakeFileSystem& fs) {
         fs.failures["opendir /d/b"] = {EINTR};
         fs.stream_failed_op = PathOp::Fcntl;
       },
       "fcntl", EINTR},
      {"read fails", [](FakeFileSystem& fs) { fs.failures["readdir /d/b"] = {EIO}; }, "readdir", EIO},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    ExampleTree(fs);
    c.setup(fs);
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s) << c.what;
    ASSERT_TRUE(s->AsPath()) << c.what;
    EXPECT_STREQ(OpText(s->AsPath()->Op), c.op) << c.what;
    EXPECT_EQ(s->AsPath()->Path, "/d/b") << c.what;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.what;
    EXPECT_EQ(fs.Owner("/d/a"), 501u) << c.what;  // before it
    EXPECT_EQ(fs.Calls("fchown /d/b").size(), 0u) << c.what;  // its own owner stays
    EXPECT_EQ(fs.Calls("fstatat /d l").size(), 0u) << c.what;   // nothing after it
    EXPECT_EQ(fs.Owner("/d/l"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

TEST(GrantWriteAccess, DeletedButListedEntriesAreSkipped) {
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.ghost_names = {"gone"};
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("fstatat /d gone").size(), 0u);
}

// A device is never changed, on either system: its owner decides who may
// use what it stands for. A socket that the system cannot open without side
// effects has no descriptor to change it through: it is never changed either.
// The account's own is left as it is; anybody else's is refused as a hard
// link is, the top included. A socket the system opens like any entry
// (Linux) is handed over.
TEST(GrantWriteAccess, UnopenableEntriesAreNeverChanged) {
  const struct {
    const char* what;
    bool device;
    bool opens;  // the system opens devices and sockets as any entry
    uint32_t owner;
    bool refused;
    bool vouches = true;  // the volume vouches for the owners read from it
  } cases[] = {
      {"the account's own device", true, false, 501, false},
      {"the account's own device, opened", true, true, 501, false},
      {"the account's own device on a volume that does not vouch", true, false, 501, true, false},
      {"the account's own device on a volume that does not vouch, opened", true, true, 501, true, false},
      {"the account's own socket on a volume that does not vouch", false, false, 501, false, false},
      {"root's device", true, false, 0, true},
      {"root's device, opened", true, true, 0, true},
      {"a third account's device, opened", true, true, 4242, true},
      {"the account's own socket", false, false, 501, false},
      {"root's socket", false, false, 0, true},
      {"a third account's socket", false, false, 4242, true},
      {"root's socket, opened", false, true, 0, false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.open_special_files = c.opens;
    if (!c.vouches) fs.volume_answer = [](uint64_t, platform::VolumeFacts* v) { v->StackKnown = false; };
    ExampleTree(fs);
    if (c.device) {
      fs.AddDevice("/d/b/dev", c.owner);
      fs.AddDevice("/dev0", c.owner);
    } else {
      fs.AddSocket("/d/b/dev", c.owner);
      fs.AddSocket("/dev0", c.owner);
    }
    MaybeFailure walked = GrantWriteAccess(fs, "/d", "bob", true);
    MaybeFailure top = GrantWriteAccess(fs, "/dev0", "bob", false);
    const uint32_t after = c.opens && !c.device ? 501u : c.owner;
    if (c.refused) {
      ASSERT_TRUE(walked && top) << c.what;
      EXPECT_EQ(FailureText(*walked), "chown /d/b/dev: operation not permitted") << c.what;
      EXPECT_EQ(FailureText(*top), "chown /dev0: operation not permitted") << c.what;
      EXPECT_EQ(fs.Owner("/d/b/x"), 0u) << c.what;  // the walk ended at the device
    } else {
      EXPECT_FALSE(walked) << c.what << ": " << FailureText(*walked);
      EXPECT_FALSE(top) << c.what << ": " << FailureText(*top);
      EXPECT_EQ(fs.Owner("/d/b/x"), 501u) << c.what;
    }
    EXPECT_EQ(fs.Owner("/d/b/dev"), after) << c.what;
    EXPECT_EQ(fs.Owner("/dev0"), after) << c.what;
    if (after == c.owner) {
      for (const std::string& call : fs.Calls("fchown")) {
        EXPECT_EQ(call.find("dev"), std::string::npos) << c.what << ": " << call;
      }
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// A listing that examines (macOS's bulk listing, two records a call here):
// each entry's record stands for its examination by name, so an entry is
// opened at once and examined through its descriptor, which must be the
// record's object. An open that finds another object, or fails, is followed
// by the examination by name, and the entry is handled as that finds it; a
// device or socket in a record is never opened; a name gone before its
// record was read is left out; a failed call of the listing is the
// listing's failure, as a failed read.
TEST(GrantWriteAccess, TheListingsRecordStandsForTheExaminationByName) {
  const auto replace = [](std::function<void(FakeFileSystem&)> put) {
    return [put](FakeFileSystem& fs) {
      fs.Remove("/d/b");
      put(fs);
    };
  };
  const struct Case {
    const char* what;
    const char* when;  // the call before which `change` comes
    std::function<void(FakeFileSystem&)> change;
    const char* document;  // "" for success
    Log by_name;           // the examinations by name that opened an entry
    const char* b_is;      // what /d/b is at the end: "file", "link", "device", "dir" or "" (gone)
  } cases[] = {
      {"undisturbed", nullptr, nullptr, "", {}, "file"},
      {"replaced by another file", "openlisted /d b", replace([](FakeFileSystem& fs) { fs.AddFile("/d/b"); }), "",
       {"open /d b"}, "file"},
      {"replaced by a link", "openlisted /d b",
       replace([](FakeFileSystem& fs) { fs.AddLink("/d/b", "/outside/secret"); }), "", {"open /d b"}, "link"},
      // An inode number used again: the object's type tells it apart.
      {"replaced by a link with the file's inode number", "openlisted /d b",
       [](FakeFileSystem& fs) {
         platform::FileInfo old;
         ASSERT_EQ(fs.StatAt(platform::kAtCwd, "/d/b", &old), 0);
         fs.Remove("/d/b");
         fs.AddLink("/d/b", "/outside/secret");
         fs.SetIdentity("/d/b", old.Dev, old.Ino);
       },
       "", {"open /d b"}, "link"},
      {"replaced by a device", "openlisted /d b", replace([](FakeFileSystem& fs) { fs.AddDevice("/d/b"); }),
       "chown /d/b: operation not permitted", {"open /d b"}, "device"},
      {"replaced by a directory", "openlisted /d b", replace([](FakeFileSystem& fs) {
         fs.AddDir("/d/b");
         fs.AddFile("/d/b/x");
       }), "", {"open /d b"}, "dir"},
      {"gone before its open", "openlisted /d b", [](FakeFileSystem& fs) { fs.Remove("/d/b"); },
       "lstat /d/b: no such file or directory", {"open /d b"}, ""},
      {"its open fails", "openlisted /d b", [](FakeFileSystem& fs) { fs.failures["openlisted /d b"] = {EACCES}; },
       "", {"open /d b"}, "file"},
      {"removed before the second buffer", "bulk /d",
       [](FakeFileSystem& fs) {
         if (fs.Calls("bulk /d").size() == 2) fs.Remove("/d/b");
       },
       "", {}, ""},
      {"the first call fails", "bulk /d",
       [](FakeFileSystem& fs) {
         if (fs.Calls("bulk /d").size() == 1) fs.failures["bulk /d"] = {EIO};
       },
       "readdir /d: input/output error", {}, "file"},
      {"a later call fails", "bulk /d",
       [](FakeFileSystem& fs) {
         if (fs.Calls("bulk /d").size() == 2) fs.failures["bulk /d"] = {EIO};
       },
       "readdir /d: input/output error", {}, "file"},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.kind = platform::SystemKind::Macos;
    fs.bulk_listing = true;
    fs.bulk_records = 2;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    for (const char* f : {"/d/a", "/d/b", "/d/c", "/d/e"}) fs.AddFile(f);
    fs.AddDir("/outside");
    fs.AddFile("/outside/secret");
    fs.now = 10000000000u;  // every file old: no watch, no wait
    fs.on_call = [&](const std::string& call) {
      if (c.when && call == c.when && c.change) c.change(fs);
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_EQ(s ? FailureText(*s) : "", c.document) << c.what;
    // Examined by name (the fake's OpenEntry, which examines by name and
    // then opens) only where the record's open did not hold.
    EXPECT_EQ(fs.Calls("open /d "), c.by_name) << c.what;
    // Four entries, two records a call: three calls when undisturbed, the
    // last one reading nothing.
    if (!*c.document) {
      EXPECT_EQ(std::count(fs.log.begin(), fs.log.end(), "bulk /d"), 3) << c.what;
    }
    EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << c.what;
    EXPECT_TRUE(fs.opened_unopenable.empty() || std::string(c.what) == "replaced by a device") << c.what;
    const std::string b_is = c.b_is;
    if (b_is.empty()) {
      EXPECT_FALSE(fs.Exists("/d/b")) << c.what;
    } else if (!*c.document) {
      EXPECT_EQ(fs.Owner("/d/b"), 501u) << c.what;
      if (b_is == "dir") {
        EXPECT_EQ(fs.Owner("/d/b/x"), 501u) << c.what;
      }
    } else {
      EXPECT_EQ(fs.Owner("/d/b"), 0u) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }

  // Where only root may write the directory, a file's own access list comes
  // with its examination (fstatx), and still decides: one that grants the
  // account its removal takes the sole-name check, the others none.
  {
    FakeFileSystem fs;
    fs.kind = platform::SystemKind::Macos;
    fs.bulk_listing = true;
    fs.enforces_ownership = true;
    fs.accounts["bob"] = 501;
    fs.AddDir("/r");
    fs.AddFile("/r/f");
    fs.AddFile("/r/g");
    fs.SetAccessList("/r/g", {{platform::AccessEntry::kUser, 501, platform::kAllowEntry, platform::kDelete}});
    fs.now = 10000000000u;
    EXPECT_FALSE(GrantWriteAccess(fs, "/r", "bob", true));
    EXPECT_EQ(fs.Calls("fstatx /r/"), (Log{"fstatx /r/f", "fstatx /r/g"}));
    EXPECT_EQ(fs.Calls("acl /r/"), Log{});
    EXPECT_EQ(fs.Calls("fstatat /r "), (Log{"fstatat /r g"}));  // its check's, after the settle
    EXPECT_EQ(fs.Calls("settle"), (Log{"settle /r"}));
    EXPECT_EQ(fs.Owner("/r/f"), 501u);
    EXPECT_EQ(fs.Owner("/r/g"), 501u);
  }

  // A device or a socket in a record is examined by name and never opened.
  for (const bool device : {true, false}) {
    FakeFileSystem fs;
    fs.kind = platform::SystemKind::Macos;
    fs.bulk_listing = true;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    fs.AddFile("/d/a");
    if (device) {
      fs.AddDevice("/d/n");
    } else {
      fs.AddSocket("/d/n");
    }
    fs.now = 10000000000u;
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s) << device;
    EXPECT_EQ(FailureText(*s), "chown /d/n: operation not permitted") << device;
    EXPECT_EQ(fs.Calls("openlisted /d n"), Log{}) << device;
    // The fake's OpenEntry: examined by name, and not opened.
    EXPECT_EQ(fs.Calls("open /d n"), (Log{"open /d n"})) << device;
    EXPECT_TRUE(fs.opened_unopenable.empty()) << device;
    EXPECT_EQ(fs.Owner("/d/n"), 0u) << device;
    EXPECT_EQ(fs.Owner("/d/a"), 501u) << device;
    EXPECT_EQ(fs.open_now, 0) << device;
  }
}

// What one entry's examination found never decides how the next is
// changed: after a device the walk cannot open, whose owner is the account,
// a hard link to a file outside is still refused. The listing tells kinds,
// so nothing examines the link by name first.
TEST(GrantWriteAccess, EachEntryIsExaminedForItself) {
  for (bool kinds : {true, false}) {
    FakeFileSystem fs;
    fs.report_kinds = kinds;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    fs.AddDir("/outside");
    fs.AddFile("/outside/root", 0);
    fs.AddDevice("/d/a_sock", 501);
    fs.AddHardLink("/d/b_link", "/outside/root");
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s) << kinds;
    EXPECT_EQ(FailureText(*s), "chown /d/b_link: operation not permitted") << kinds;
    EXPECT_EQ(fs.Owner("/outside/root"), 0u) << kinds;
    EXPECT_EQ(fs.open_now, 0);
  }
}

// A second name for someone else's file could be a name for a file
// anywhere on the file system: it is refused, the top included, and the
// walk ends there. A file the account owns already may have several.
TEST(GrantWriteAccess, HardLinks) {
  {
    FakeFileSystem fs;
    ExampleTree(fs);
    fs.AddFile("/d/b/own", 501);
    fs.AddHardLink("/d/b/own2", "/d/b/own");
    fs.AddHardLink("/d/b/passwd", "/etc/passwd");
    fs.AddFile("/d/b/z");
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s && s->AsPath());
    EXPECT_EQ(s->AsPath()->Op, PathOp::Chown);
    EXPECT_EQ(s->AsPath()->Path, "/d/b/passwd");
    EXPECT_EQ(s->AsPath()->Err, EPERM);
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
    EXPECT_EQ(fs.Owner("/d/b/own"), 501u);  // before it
    EXPECT_EQ(fs.Owner("/d/a"), 501u);
    EXPECT_EQ(fs.Owner("/d/b/x"), 0u);  // after it
    EXPECT_EQ(fs.Owner("/d/b/z"), 0u);
    EXPECT_EQ(fs.open_now, 0);

    MaybeFailure top = GrantWriteAccess(fs, "/d/b/passwd", "bob", false);
    ASSERT_TRUE(top && top->AsPath());
    EXPECT_EQ(FailureText(*top), "chown /d/b/passwd: operation not permitted");
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
    EXPECT_FALSE(GrantWriteAccess(fs, "/d/b/own2", "bob", false));
  }
}

// A directory with a second name (journaled HFS+ lets its owner make one)
// is as much outside the tree as inside: it is refused unless it is the
// account's, and so is everything in it, however deep, that is not the
// account's already; the account's own is left as it is.
TEST(GrantWriteAccess, DirectoryHardLinks) {
  const struct {
    const char* what;
    const char* linked;  // the directory outside that /d/c is a second name of
    const char* top;
    bool recursive;
    const char* outcome;
  } cases[] = {
      {"the account's directory holding root's", "/outside/acct", "/d", true,
       "chown /d/c/sub: operation not permitted"},
      {"root's directory", "/outside/root", "/d", true, "chown /d/c: operation not permitted"},
      {"the account's directory holding only its own", "/outside/own", "/d", true, ""},
      {"root's file below the account's own directory in it", "/outside/deep", "/d", true,
       "chown /d/c/mine/f: operation not permitted"},
      {"root's directory as the top", "/outside/root", "/d/c", false, "chown /d/c: operation not permitted"},
      {"root's directory as the top, recursive", "/outside/root", "/d/c", true, "chown /d/c: operation not permitted"},
      {"the account's directory as the top", "/outside/acct", "/d/c", false, ""},
      {"the account's directory as the top, recursive", "/outside/acct", "/d/c", true,
       "chown /d/c/sub: operation not permitted"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    ExampleTree(fs);
    fs.AddDir("/outside");
    fs.AddDir("/outside/acct", 501);
    fs.AddFile("/outside/acct/own", 501);
    fs.AddDir("/outside/acct/sub");
    fs.AddFile("/outside/acct/sub/f");
    fs.AddDir("/outside/root");
    fs.AddFile("/outside/root/f");
    fs.AddDir("/outside/own", 501);
    fs.AddFile("/outside/own/f", 501);
    fs.AddDir("/outside/deep", 501);
    fs.AddDir("/outside/deep/mine", 501);
    fs.AddFile("/outside/deep/mine/f");
    fs.AddDirectoryLink("/d/c", c.linked);
    std::map<int, uint32_t> before;
    for (int n = 1; n < fs.NodeCount(); ++n) before[n] = fs.NodeOwner(n);
    MaybeFailure s = GrantWriteAccess(fs, c.top, "bob", c.recursive);
    EXPECT_EQ(s ? FailureText(*s) : "", c.outcome) << c.what;
    // Nothing reached through the second name changed owner.
    const std::string out = c.linked;
    for (const char* p : {"", "/own", "/sub", "/sub/f", "/f", "/mine", "/mine/f"}) {
      if (!fs.Exists(out + p)) continue;
      EXPECT_EQ(fs.Owner(out + p), before[fs.Find(out + p)]) << c.what << ": " << out + p;
    }
    for (const std::string& call : fs.Calls("fchown /d/c")) ADD_FAILURE() << c.what << ": " << call;
    if (std::string(c.top) == "/d") {
      EXPECT_EQ(fs.Owner("/d/b/x"), 501u) << c.what;  // before /d/c
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }

  // A directory whose names cannot be counted is not walked.
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.failures["dirnames /d/b"] = {EIO};
  MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "lstat /d/b: input/output error");
  EXPECT_EQ(fs.Owner("/d/b"), 0u);
  EXPECT_EQ(fs.Owner("/d/b/x"), 0u);
}

// 501 is the account; /home/u is its home, and the links in it are its own.
TEST(GrantWriteAccess, LinksOnTheWayToTheTop) {
  const struct {
    const char* what;
    const char* path;
    bool allowed;
    const char* target;  // what changes owner when allowed, or must not otherwise
  } cases[] = {
      {"root's link as the top", "/var/l", true, "/var/target"},
      {"root's link as the top, trailing separator", "/var/l/", true, "/var/target"},
      {"root's link on the way", "/var/l/sub", true, "/var/target/sub"},
      {"the account's link to its own directory", "/home/u/own", true, "/home/u/mine"},
      {"the account's link to root's directory", "/home/u/app", false, "/etc"},
      {"the same with a trailing separator", "/home/u/app/", false, "/etc"},
      {"the account's link on the way", "/home/u/app/sub", false, "/etc/sub"},
      {"the account's link to the account's link to root's", "/home/u/via", false, "/etc"},
      {"a root link to the account's link to root's", "/var/via", false, "/etc"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    HomeWithLinks(fs);
    MaybeFailure s = GrantWriteAccess(fs, c.path, "bob", true);
    if (c.allowed) {
      EXPECT_FALSE(s) << c.what << ": " << FailureText(*s);
      EXPECT_EQ(fs.Owner(c.target), 501u) << c.what;
    } else {
      ASSERT_TRUE(s && s->AsPath()) << c.what;
      EXPECT_EQ(s->AsPath()->Op, PathOp::Chown) << c.what;
      EXPECT_EQ(s->AsPath()->Path, c.path) << c.what;
      EXPECT_EQ(s->AsPath()->Err, EPERM) << c.what;
      EXPECT_EQ(fs.Owner(c.target), 0u) << c.what;
      EXPECT_EQ(fs.Calls("fchown").size(), 0u) << c.what;
    }
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// What another process does between the walk's calls, in the descriptor
// form: whatever it swaps in, the change lands on what was examined.
TEST(GrantWriteAccess, SwapsBetweenTheCalls) {
  const struct {
    const char* what;
    const char* when;  // the call before which the swap happens
    std::function<void(FakeFileSystem&)> swap;
  } cases[] = {
      {"a file replaced by a hard link to an outside file", "open /d a",
       [](FakeFileSystem& fs) {
         fs.Remove("/d/a");
         fs.AddHardLink("/d/a", "/etc/passwd");
       }},
      {"a file replaced by a hard link after its examination", "fchown /d/a 501",
       [](FakeFileSystem& fs) {
         fs.Remove("/d/a");
         fs.AddHardLink("/d/a", "/etc/passwd");
       }},
      {"a directory moved away while listed, a hard link in its place", "opendir /d/b",
       [](FakeFileSystem& fs) {
         fs.Move("/d/b", "/d/b.moved");
         fs.AddHardLink("/d/b", "/etc/passwd");
       }},
      {"a file replaced by a link to root's directory", "open /d a",
       [](FakeFileSystem& fs) {
         fs.Remove("/d/a");
         fs.AddLink("/d/a", "/etc");
       }},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    ExampleTree(fs);
    bool swapped = false;
    fs.on_call = [&](const std::string& call) {
      if (call == c.when && !swapped) {
        swapped = true;
        c.swap(fs);
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_TRUE(swapped) << c.what;
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u) << c.what;
    if (s) {
      EXPECT_TRUE(s->AsPath()) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// Read through its descriptor, a file's link count can be one while its
// name in the tree is being taken from a file that has another name, /etc/a
// here, and with change times of a clock tick's resolution nothing else
// shows it. The file is refused when its name led elsewhere after the
// directory settled, or when a link or unlink of it was notified after its
// watch was armed; what happened to it before counts only through its count.
TEST(GrantWriteAccess, TheHardLinkCheckHoldsWithCoarseTimes) {
  using Step = std::pair<const char*, std::function<void(FakeFileSystem&)>>;
  const struct {
    const char* what;
    std::vector<Step> steps;  // each run once, just before its call, after /d/a was opened
    const char* outcome;      // "" for success
  } cases[] = {
      {"the name went to another file",
       {{"settle /d",
         [](FakeFileSystem& fs) {
           fs.Move("/d/a", "/etc/a");
           fs.AddFile("/d/a");
         }}},
       "chown /d/a: operation not permitted"},
      {"the file got another name before its name was checked",
       {{"fstatat /d a", [](FakeFileSystem& fs) { fs.AddHardLink("/etc/a", "/d/a"); }}},
       "chown /d/a: operation not permitted"},
      // The storm: the account unlinks and links the tree's name again and
      // again; both the count and the name's check meet an unlink under way.
      {"a second name going away at the count and again at the name's check",
       {{"open /d a",
         [](FakeFileSystem& fs) {
           fs.AddHardLink("/etc/a", "/d/a");
           fs.StartUnlink("/d/a");
         }},
        {"fstatat /d a",
         [](FakeFileSystem& fs) {
           fs.AddHardLink("/d/a", "/etc/a");
           fs.StartUnlink("/d/a");
         }}},
       "chown /d/a: operation not permitted"},
      {"a second name made and removed after the watch was armed",
       {{"settle /d",
         [](FakeFileSystem& fs) {
           fs.AddHardLink("/etc/a", "/d/a");
           fs.Remove("/etc/a");
         }}},
       "chown /d/a: operation not permitted"},
      {"a second name made and removed before the watch was armed",
       {{"watch /d/a",
         [](FakeFileSystem& fs) {
           fs.AddHardLink("/etc/a", "/d/a");
           fs.Remove("/etc/a");
         }}},
       ""},
      {"the watch cannot be armed",
       {{"open /d a", [](FakeFileSystem& fs) { fs.failures["watch /d/a"] = {ENOSPC}; }}},
       "lstat /d/a: no space left on device"},
      {"the notifications cannot be read",
       {{"open /d a", [](FakeFileSystem& fs) { fs.failures["linkschanged /d/a"] = {EBADF}; }}},
       "lstat /d/a: bad file descriptor"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.coarse_times = true;
    ExampleTree(fs);
    const int file = fs.Find("/d/a");
    std::vector<bool> done(c.steps.size(), false);
    fs.on_call = [&](const std::string& call) {
      if (fs.Calls("open /d a").size() != 1) return;
      for (size_t i = 0; i < c.steps.size(); ++i) {
        if (!done[i] && call == c.steps[i].first) {
          done[i] = true;
          c.steps[i].second(fs);
          return;
        }
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_EQ(done, std::vector<bool>(c.steps.size(), true)) << c.what;
    EXPECT_EQ(s ? FailureText(*s) : "", c.outcome) << c.what;
    if (fs.Exists("/etc/a")) {
      EXPECT_EQ(fs.Owner("/etc/a"), 0u) << c.what;
    }
    if (*c.outcome == 0) {
      EXPECT_EQ(fs.Owner("/d/a"), 501u) << c.what;
      EXPECT_EQ(fs.Find("/d/a"), file) << c.what;
    }
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// A file whose status last changed well before the clock read that preceded
// its examination needs no watch: any link or unlink after that read is
// stamped later, so its status change time tells, whatever the resolution.
// One that changed lately is watched, as above.
// Where the watch is not ordered with the settle (macOS) and the volume's
// change times are whole seconds (HFS+), a link and an unlink within the
// second go unseen by both: a file changed lately is checked only once the
// clock makes its change old, one wait for its batch, and is refused when it
// changed again meanwhile. The watches here never report.
TEST(GrantWriteAccess, CoarseTimesWithAnUnorderedWatchWaitForTheNextSecond) {
  constexpr uint64_t kSecond = 1000000000u;
  const auto second_name = [](FakeFileSystem& fs) {
    fs.AddHardLink("/etc/a", "/d/a");
    fs.Remove("/etc/a");
  };
  const struct {
    const char* what;
    uint64_t granularity;
    bool ordered;
    const char* when;  // the call before which a second name of /d/a comes and goes, if any
    const char* outcome;
    Log sleeps;
  } cases[] = {
      {"untouched", kSecond, false, nullptr, "", {"sleep 1000000000"}},
      {"a second name during the wait", kSecond, false, "sleep 1000000000", "chown /d/a: operation not permitted",
       {"sleep 1000000000"}},
      {"a second name after the wait", kSecond, false, "settle /d", "chown /d/a: operation not permitted",
       {"sleep 1000000000"}},
      {"the examination after the wait fails", kSecond, false, nullptr, "lstat /d/a: input/output error",
       {"sleep 1000000000"}},
      // Times finer than a microsecond show each change; an ordered watch
      // sees it: neither waits.
      {"fine times", 1, false, nullptr, "", {}},
      {"fine times, a second name after the settle began", 1, false, "settle /d",
       "chown /d/a: operation not permitted", {}},
      {"an ordered watch", kSecond, true, nullptr, "", {}},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.coarse_times = true;
    fs.granularity = c.granularity;
    fs.kind = c.ordered ? platform::SystemKind::Linux : platform::SystemKind::Macos;
    fs.silent_watches = !c.ordered;
    ExampleTree(fs);  // stamped at 0, one second before the run
    fs.now = kSecond;
    if (std::string(c.what) == "the examination after the wait fails") fs.failures["fstat /d/a"] = {EIO};
    bool done = false;
    fs.on_call = [&](const std::string& call) {
      if (c.when && !done && call == c.when) {
        done = true;
        second_name(fs);
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_EQ(s ? FailureText(*s) : "", c.outcome) << c.what;
    EXPECT_EQ(fs.Calls("sleep"), c.sleeps) << c.what;
    EXPECT_EQ(fs.Owner("/d/a"), *c.outcome ? 0u : 501u) << c.what;
    if (!*c.outcome) {
      EXPECT_EQ(fs.Owner("/d/b/x"), 501u) << c.what;  // old by then: no second wait
    }
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }

  // The files of a batch share one wait, and so does the top alone.
  {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.coarse_times = true;
    fs.granularity = kSecond;
    fs.kind = platform::SystemKind::Macos;
    fs.report_kinds = true;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    for (const char* f : {"/d/a", "/d/b", "/d/c", "/d/e"}) fs.AddFile(f);
    fs.now = kSecond;
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
    EXPECT_EQ(fs.Calls("sleep"), (Log{"sleep 1000000000"}));
    EXPECT_EQ(fs.Calls("settle"), (Log{"settle /d"}));
    for (const char* f : {"/d/a", "/d/b", "/d/c", "/d/e"}) EXPECT_EQ(fs.Owner(f), 501u) << f;
    fs.AddFile("/d/f");
    fs.AddHardLink("/d/f2", "/d/f");  // stamped at 2 s, the clock's second
    fs.Remove("/d/f2");
    fs.log.clear();
    EXPECT_FALSE(GrantWriteAccess(fs, "/d/f", "bob", false));
    EXPECT_EQ(fs.Calls("sleep"), (Log{"sleep 2000000000"}));
    EXPECT_EQ(fs.Owner("/d/f"), 501u);
  }

  // The checks of a directory's files ask its volume's facts once, not
  // once per file; a file on another device asks its own, and another
  // directory asks anew.
  {
    FakeFileSystem fs;
    fs.granularity = kSecond;
    fs.kind = platform::SystemKind::Macos;
    fs.enforces_ownership = false;  // the full form, whose checks ask the volume
    fs.report_kinds = true;
    fs.log_volumes = true;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    for (const char* f : {"/d/a", "/d/b", "/d/m", "/d/n"}) fs.AddFile(f);
    fs.SetIdentity("/d/m", 7, 70);
    fs.AddDir("/d/s");
    for (const char* f : {"/d/s/x", "/d/s/y"}) fs.AddFile(f);
    fs.now = kSecond;
    // Changed again by the end of the first wait: the second directory's
    // checks wait too.
    fs.on_call = [&](const std::string& call) {
      if (call.compare(0, 6, "sleep ") == 0 && fs.Calls("sleep ").size() == 1) {
        for (const char* f : {"/d/s/x", "/d/s/y"}) fs.Chown(f, 0);
      }
    };
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
    EXPECT_EQ(fs.Calls("sleep ").size(), 2u);
    // The resolution's at its start, the directories' own, for the form
    // where only root may write them, then the files' checks'.
    EXPECT_EQ(fs.Calls("volume"),
              (Log{"volume /", "volume /d", "volume /d/a", "volume /d/m", "volume /d/n", "volume /d/s", "volume /d/s/x"}));
    for (const char* f : {"/d/a", "/d/b", "/d/m", "/d/n", "/d/s/x", "/d/s/y"}) EXPECT_EQ(fs.Owner(f), 501u) << f;
  }

  // A run waits at most kMostSoleNameWait in all: each wait sees the files
  // of the next directories changed again, until the bound is reached and
  // the next file is refused.
  {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.coarse_times = true;
    fs.granularity = kSecond;
    fs.kind = platform::SystemKind::Macos;
    fs.accounts["bob"] = 501;
    fs.AddDir("/d");
    const char* dirs[] = {"/d/b1", "/d/b2", "/d/b3", "/d/b4", "/d/b5", "/d/b6"};
    for (const char* d : dirs) {
      fs.AddDir(d);
      fs.AddFile(std::string(d) + "/f");
    }
    fs.now = kSecond;
    fs.on_call = [&](const std::string& call) {
      if (call.compare(0, 6, "sleep ") != 0) return;
      for (const char* d : dirs) {
        const std::string f = std::string(d) + "/f";
        if (fs.Calls("open " + std::string(d) + " f").empty()) {
          fs.AddHardLink(f + "2", f);  // stamped now: recent again
          fs.Remove(f + "2");
        }
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(FailureText(*s), "chown /d/b5/f: operation not permitted");
    uint64_t slept = 0;
    for (const std::string& call : fs.Calls("sleep ")) slept += std::stoull(call.substr(6));
    EXPECT_EQ(slept, kMostSoleNameWait);
    for (const char* f : {"/d/b1/f", "/d/b2/f", "/d/b3/f", "/d/b4/f"}) EXPECT_EQ(fs.Owner(f), 501u) << f;
    EXPECT_EQ(fs.Owner("/d/b6/f"), 0u);
  }
}

TEST(GrantWriteAccess, OldFilesAreCheckedByTheirStatusChangeTime) {
  constexpr uint64_t kSecond = 1000000000u;
  const struct {
    const char* what;
    uint64_t now;            // the fake clock during the run
    bool second_name;        // a second name made and removed during the check
    bool watched;
    const char* outcome;
  } cases[] = {
      {"old and untouched", 10 * kSecond, false, false, ""},
      {"old, a second name made and removed", 10 * kSecond, true, false, "chown /d/a: operation not permitted"},
      {"changed within the last second", 1 * kSecond, false, true, ""},
      {"changed lately, a second name made and removed", 1 * kSecond, true, true,
       "chown /d/a: operation not permitted"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = false;  // the full form of the walk
    fs.coarse_times = true;  // every stamp of the run is `now`: only its difference from before shows
    ExampleTree(fs);         // stamped at time 0
    fs.now = c.now;
    bool done = false;
    fs.on_call = [&](const std::string& call) {
      if (c.second_name && !done && call == "settle /d") {
        done = true;
        fs.AddHardLink("/etc/a", "/d/a");
        fs.Remove("/etc/a");
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_EQ(s ? FailureText(*s) : "", c.outcome) << c.what;
    EXPECT_EQ(fs.Calls("watch /d/a").size(), c.watched ? 1u : 0u) << c.what;
    EXPECT_EQ(fs.Owner("/d/a"), *c.outcome ? 0u : 501u) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}
