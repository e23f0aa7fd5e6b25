/*
 * Exercises GrantWriteAccess over a fake file system that logs calls as text, returns queued
 * errors for a named call, and runs a hook as a call begins so that a test can alter the tree at
 * that moment. The tests pin the order of calls in the descriptor form and the by-name form, the
 * failure reported when a step fails, and which entries have changed owner when a walk stops
 * early. Others swap names or add hard links between calls and check that files outside the tree
 * keep their owner. Uid 501 is bob; 0 is the owner the example tree starts with.
 */
#include "commands/fs/ownership/hand_over.h"

#include <gtest/gtest.h>

#include "failure_text.h"
#include "fake_trees.h"

using Log = std::vector<std::string>;

namespace {

// The log without the closing of descriptors, which every test checks
// through open_now instead.
Log withoutCloses(const Log& log) {
  Log out;
  for (const std::string& l : log) {
    // Six is the length of "close " with its space; the remaining lines keep their order.
    if (l.compare(0, 6, "close ") != 0) out.push_back(l);
  }
  return out;
}

}  // namespace

// The top changes owner before the walk opens it again as ".". A file met in the walk then takes
// five logged calls: examined by name, opened, settled, looked up by name again, and changed
// through its descriptor. The second lookup has to follow the settle, or a rename still under way
// could leave the old name visible, so the log is compared whole.
TEST(GrantWriteAccess, WorkedExampleCallSequence) {
  FakeFileSystem fs;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(withoutCloses(fs.log), (Log{
                                       "getpwnam_r bob 1024",
                                       "open /",
                                       "open / d",
                                       "fchown /d 501",
                                       "openat /d . nofollow",
                                       "fstat /d",
                                       "opendir /d",
                                       "fstatat /d a",
                                       "open /d a",
                                       // the name still leads to it, once renames in /d settled
                                       "settle /d",
                                       "fstatat /d a",
                                       "fchown /d/a 501",
                                       "fstatat /d b",
                                       "openat /d b nofollow",
                                       "fstat /d/b",
                                       "opendir /d/b",
                                       "fchown /d/b 501",  // after its listing, before its entries
                                       "fstatat /d/b x",
                                       "open /d/b x",
                                       "settle /d/b",
                                       "fstatat /d/b x",
                                       "fchown /d/b/x 501",
                                       "fstatat /d l",
                                       "open /d l",
                                       "settle /d",
                                       "fstatat /d l",
                                       "fchown /d/l 501",  // the link itself
                                   }));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
  // Closes were filtered out of the log above, so this count is what shows that the opened
  // descriptors were closed again.
  EXPECT_EQ(fs.open_now, 0);
}

// Where nobody can link someone else's file into the tree, entries that
// are not directories are examined and changed by name, as a listing that
// tells kinds allows: one examination and one change each.
TEST(GrantWriteAccess, ByNameWhereHardLinksAreProtected) {
  FakeFileSystem fs;
  // Reaches the walk through limits.ByName in HandOver. Files then come to changeOwner without a
  // descriptor, so the link count from the examination is the whole check, and neither settle nor
  // a second fstatat appears below.
  fs.hard_links_protected = true;
  fs.report_kinds = true;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Directories keep the descriptor form even here: b is opened, listed and changed with fchown,
  // while a, x and l get fchownat.
  EXPECT_EQ(withoutCloses(fs.log), (Log{
                                       "getpwnam_r bob 1024",
                                       "open /",
                                       "open / d",
                                       "fchown /d 501",
                                       "openat /d . nofollow",
                                       "fstat /d",
                                       "opendir /d",
                                       "fstatat /d a",
                                       "fchownat /d a 501",
                                       "fstatat /d b",
                                       "openat /d b nofollow",
                                       "fstat /d/b",
                                       "opendir /d/b",
                                       "fchown /d/b 501",
                                       "fstatat /d/b x",
                                       "fchownat /d/b x 501",
                                       "fstatat /d l",
                                       "fchownat /d l 501",
                                   }));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

// Kinds are reported but hard links are not protected, so files still go through descriptors.
// Knowing the kind from the listing saves the fstatat that would otherwise come before the open.
TEST(GrantWriteAccess, ListedKindsSpareTheExaminationByName) {
  FakeFileSystem fs;
  fs.report_kinds = true;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Only the directory is examined by name before it is opened; the others
  // are opened first and their names checked after.
  EXPECT_EQ(fs.Calls("fstatat"), (Log{"fstatat /d a", "fstatat /d b", "fstatat /d/b x", "fstatat /d l"}));
  // The space ends the directory's path, so entries of /d match but "opendir /d" and "open /d/b x"
  // do not.
  EXPECT_EQ(fs.Calls("open /d "), (Log{"open /d a", "open /d l"}));
  // Index 7 follows seven calls: getpwnam_r, two opens to resolve /d, fchown, openat, fstat and
  // opendir. Without reported kinds, "fstatat /d a" would stand here.
  EXPECT_EQ(withoutCloses(fs.log)[7], "open /d a");  // right after the listing of /d
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.open_now, 0);
}

// HandOver returns right after the top's own change, so the log ends at fchown and /d is not
// opened for listing.
TEST(GrantWriteAccess, WithoutRecursiveOnlyThePathChanges) {
  FakeFileSystem fs;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", false));
  EXPECT_EQ(withoutCloses(fs.log), (Log{"getpwnam_r bob 1024", "open /", "open / d", "fchown /d 501"}));
  EXPECT_EQ(fs.Owner("/d/a"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

// A file given as the top passes the same link checks as one met in a walk, hence settle and
// fstatat before fchown. HandOver then returns because the entry is not a directory.
TEST(GrantWriteAccess, RecursiveOnAFileChangesItWithoutAWalk) {
  FakeFileSystem fs;
  ExampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d/a", "bob", true));
  EXPECT_EQ(withoutCloses(fs.log), (Log{"getpwnam_r bob 1024", "open /", "open / d", "open /d a", "settle /d",
                                        "fstatat /d a", "fchown /d/a 501"}));
  EXPECT_EQ(fs.Owner("/d/a"), 501u);
}

TEST(GrantWriteAccess, UnknownAccountChangesNothing) {
  FakeFileSystem fs;
  ExampleTree(fs);
  MaybeFailure s = GrantWriteAccess(fs, "/d", "", true);
  ASSERT_TRUE(s);
  // The empty name leaves two spaces after the first "user" and one at the very end. getUidByLogin
  // supplies the text up to the period and wraps the failure of lookupAccount behind it.
  EXPECT_EQ(FailureText(*s), "user  not found. user: unknown user ");
  // Compared unfiltered: the account is looked up before the path is resolved, so nothing was
  // opened or closed.
  EXPECT_EQ(fs.log, (Log{"getpwnam_r  1024"}));
  EXPECT_EQ(fs.Owner("/d"), 0u);
}

TEST(GrantWriteAccess, FailuresOfTheTop) {
  // The first five cases fail while the path is resolved or the top is changed, and report chown.
  // The last three fail in the walk and carry the operation that failed there.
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
    ExampleTree(fs);
    if (*c.inject) fs.failures[c.inject] = {c.err};
    MaybeFailure s = GrantWriteAccess(fs, c.path, "bob", true);
    ASSERT_TRUE(s) << c.path << " " << c.inject;
    ASSERT_TRUE(s->AsPath()) << c.inject;
    EXPECT_STREQ(OpText(s->AsPath()->Op), c.op) << c.inject;
    EXPECT_EQ(s->AsPath()->Path, c.path) << c.inject;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.inject;
    // The owner of /d is not checked, because in the walk cases it is bob's already: the top
    // changes before its listing is opened. Its entries must still be untouched.
    EXPECT_EQ(fs.Owner("/d/a"), 0u) << c.inject;
    EXPECT_EQ(fs.open_now, 0) << c.inject;
  }
}

TEST(GrantWriteAccess, ChownFailureOfTheTopStopsBeforeTheWalk) {
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.failures["fchown /d 501"] = {EPERM};
  MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "chown /d: operation not permitted");
  // The walk begins by opening the top with openat, so its absence shows that HandOver returned on
  // the failed change.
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
    // The link's target is absolute, so resolving starts over at the root after readlink. No
    // openat follows: LastIsLink ends HandOver after the top, although recursive is set and /d is
    // a directory.
    EXPECT_EQ(withoutCloses(fs.log),
              (Log{"getpwnam_r bob 1024", "open /", "open / t", "readlink /t", "open /", "open / d", "fchown /d 501"}));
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
    // HandOver changes the top before the walk, and the walk's callback skips the entry marked
    // Top. The trailing space keeps /d/a and the like out of the match.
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
  // The entry is named /d/b and not /d/./b. A failed change of the top itself would quote the text
  // the caller passed.
  EXPECT_EQ(FailureText(*s), "chown /d/b: operation not permitted");
}

TEST(GrantWriteAccess, NamesInUnsignedByteOrder) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/d");
  for (const char* n : {"b", "\xff", "ab", "a", "B", "a0"}) fs.AddFile(std::string("/d/") + n);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Added out of order, changed in order: B (0x42) before a (0x61), a0 before ab because 0x30 is
  // below 0x62, and 0xff last. Compared as signed char, 0xff would be -1 and come first.
  EXPECT_EQ(fs.Calls("open /d "),
            (Log{"open /d B", "open /d a", "open /d a0", "open /d ab", "open /d b", "open /d \xff"}));
}

TEST(GrantWriteAccess, EntryDeletedAfterItsDirectoryWasListed) {
  for (bool by_name : {false, true}) {
    FakeFileSystem fs;
    fs.hard_links_protected = by_name;
    ExampleTree(fs);
    fs.AddFile("/d/b/y");
    fs.on_call = [&](const std::string& call) {
      // The hook runs before the call takes effect, so x vanishes after /d/b was listed and just
      // before x is examined.
      if (call == "fstatat /d/b x") fs.Remove("/d/b/x");
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AsPath());
    EXPECT_EQ(s->AsPath()->Op, PathOp::Lstat);
    EXPECT_EQ(s->AsPath()->Path, "/d/b/x");
    // A listed name that is gone by its examination stops the walk with ENOENT; it is not passed
    // over.
    EXPECT_EQ(s->AsPath()->Err, ENOENT);
    EXPECT_EQ(fs.Owner("/d/a"), 501u);  // before it
    // A directory changes after its listing and before its entries, so it is bob's already when x
    // fails.
    EXPECT_EQ(fs.Owner("/d/b"), 501u);
    EXPECT_EQ(fs.Owner("/d/b/y"), 0u);  // after it
    EXPECT_EQ(fs.Owner("/d/l"), 0u);
    EXPECT_EQ(fs.open_now, 0);
  }
}

TEST(GrantWriteAccess, EntryDeletedBetweenExaminationAndOwnerChange) {
  {
    // By name, the change finds the name gone.
    FakeFileSystem fs;
    fs.hard_links_protected = true;
    ExampleTree(fs);
    fs.on_call = [&](const std::string& call) {
      if (call == "fchownat /d a 501") fs.Remove("/d/a");
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s);
    EXPECT_EQ(FailureText(*s), "chown /d/a: no such file or directory");
    // The walk ended at a, so b, the next in order, was not reached.
    EXPECT_EQ(fs.Owner("/d/b"), 0u);
  }
  {
    // Through its descriptor, the change lands on the entry examined.
    FakeFileSystem fs;
    ExampleTree(fs);
    int node = fs.Find("/d/a");
    fs.on_call = [&](const std::string& call) {
      if (call == "fchown /d/a 501") fs.Remove("/d/a");
    };
    // Succeeds although the name is gone by the time of fchown: the descriptor still refers to the
    // file that passed the checks, and the walk goes on to b.
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
    EXPECT_EQ(fs.Owner("/d/b"), 501u);
    EXPECT_GT(node, 0);
  }
}

// Several ways for /d/b to fail between its examination and the end of its listing. They must
// leave the same state behind: a changed, b itself and what comes after it untouched.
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
             // The original moves aside and a link takes its name. Opening without following links
             // then fails with ELOOP, so /etc is not entered.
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
             // The name can be opened here, but it leads to a directory other than the one
             // examined. The walk is expected to report that as a failed open with ENOENT.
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
         // Queued errors are used up one per call, so a repeated call would succeed after this
         // single EINTR. Expecting the failure pins that an interrupted duplicate is reported and
         // not retried.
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
    // A prefix match, so it covers /d/b/x as well.
    EXPECT_EQ(fs.Calls("fchown /d/b").size(), 0u) << c.what;  // its own owner stays
    EXPECT_EQ(fs.Calls("fstatat /d l").size(), 0u) << c.what;   // nothing after it
    EXPECT_EQ(fs.Owner("/d/l"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

TEST(GrantWriteAccess, InterruptedCallsAreRepeated) {
  // One call is interrupted per run, taken from resolving, examining, opening, listing and
  // changing, so a missing repeat shows up under the text of its call.
  const char* calls[] = {
      "open /",     "open / d",       "fchown /d 501",        "openat /d . nofollow", "fstat /d",
      "fstatat /d a", "open /d a",    "fchown /d/a 501",      "openat /d b nofollow", "fstat /d/b",
      "readdir /d/b", "fchown /d/b 501", "fstatat /d/b x",    "open /d l",
  };
  for (const char* call : calls) {
    FakeFileSystem fs;
    ExampleTree(fs);
    // Without this, reads of a listing stay out of the log and the readdir case would count zero.
    fs.log_reads = true;
    fs.failures[call] = {EINTR, EINTR};
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true)) << call;
    size_t seen = 0;
    for (const std::string& l : fs.log) seen += l == call;
    // Two interrupted attempts and the one that succeeds make three. There may be more, as
    // "fstatat /d a" runs again after the settle.
    EXPECT_GE(seen, 3u) << call;
    for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << call << p;
  }
}

TEST(GrantWriteAccess, DeletedButListedEntriesAreSkipped) {
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.ghost_names = {"gone"};
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // The name is dropped before any examination, unlike one that vanishes later and ends the walk
  // with ENOENT.
  EXPECT_EQ(fs.Calls("fstatat /d gone").size(), 0u);
}

TEST(GrantWriteAccess, DevicesAreExaminedAndChangedByName) {
  FakeFileSystem fs;
  ExampleTree(fs);
  fs.AddDevice("/d/dev");
  fs.AddDevice("/dev0");
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Only dev comes without a descriptor and takes the ChownAt branch of changeOwner, although hard
  // links are not protected here.
  EXPECT_EQ(fs.Calls("fchownat"), (Log{"fchownat /d dev 501"}));
  EXPECT_FALSE(GrantWriteAccess(fs, "/dev0", "bob", false));
  // The log runs on across both calls, so the first entry is still in it. As the top, the device
  // is changed by name in its parent, the root.
  EXPECT_EQ(fs.Calls("fchownat"), (Log{"fchownat /d dev 501", "fchownat / dev0 501"}));
  EXPECT_EQ(fs.Owner("/d/dev"), 501u);
  EXPECT_EQ(fs.Owner("/dev0"), 501u);
  EXPECT_EQ(fs.open_now, 0);
}

// A second name for someone else's file could be a name for a file
// anywhere on the file system: it is refused, the top included, and the
// walk ends there. A file the account owns already may have several.
TEST(GrantWriteAccess, HardLinks) {
  for (bool by_name : {false, true}) {
    FakeFileSystem fs;
    fs.hard_links_protected = by_name;
    ExampleTree(fs);
    fs.AddFile("/d/b/own", 501);
    // The file now has a link count of 2, yet it passes: changeOwner skips the link check when the
    // uid already matches.
    fs.AddHardLink("/d/b/own2", "/d/b/own");
    // In order, /d/b lists own, own2, passwd, x, z, so the refusal falls between files that pass
    // and files that must not be reached.
    fs.AddHardLink("/d/b/passwd", "/etc/passwd");
    fs.AddFile("/d/b/z");
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s && s->AsPath()) << by_name;
    EXPECT_EQ(s->AsPath()->Op, PathOp::Chown);
    EXPECT_EQ(s->AsPath()->Path, "/d/b/passwd");
    // Refused in both forms, because the count from the examination is tested before the early
    // return for entries without a descriptor.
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

// 501 is the account; /home/u is its home, and the links in it are its own.
TEST(GrantWriteAccess, LinksOnTheWayToTheTop) {
  // The outcome depends on who owns a link and where it leads: root's links are followed, while
  // the account's link passes when it leads to the account's own directory and is refused when it
  // leads to root's. Standing as the top, on the way or behind another link makes no difference.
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
      // HandOver tests top.Untrusted before the first change, so a refusal leaves no partial
      // result.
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
         // The open now lands on /etc/passwd, which has two names, and that count is enough to
         // refuse it.
         fs.Remove("/d/a");
         fs.AddHardLink("/d/a", "/etc/passwd");
       }},
      {"a file replaced by a hard link after its examination", "fchown /d/a 501",
       [](FakeFileSystem& fs) {
         // The checks have passed by now. The descriptor still holds the removed file, so fchown
         // does not touch the one the name leads to.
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
      // Swaps once: the same call may come again, when the names have already been exchanged.
      if (call == c.when && !swapped) {
        swapped = true;
        c.swap(fs);
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    EXPECT_TRUE(swapped) << c.what;
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u) << c.what;
    // Ending with or without a failure is accepted, since that depends on the moment of the swap;
    // the owners checked above are what matters.
    if (s) {
      EXPECT_TRUE(s->AsPath()) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// Read through its descriptor, a file's link count can be one while a
// rename is still taking its name in the tree away from a file that has
// another name elsewhere. After renames in the directory settle, the name
// must still lead to the file, and the file's names must not have changed.
TEST(GrantWriteAccess, TheNameIsCheckedOnceRenamesSettle) {
  // In the first case the name leads to a different file than the descriptor. In the second the
  // count is 1 when read through the descriptor and 2 when the name is looked up again.
  // refuseLinkedElsewhere answers both with EPERM.
  const struct {
    const char* what;
    const char* when;
    std::function<void(FakeFileSystem&)> meanwhile;
  } cases[] = {
      {"the name went to another file", "settle /d",
       [](FakeFileSystem& fs) {
         fs.Move("/d/a", "/etc/a");  // as if it had been a name of a file of /etc's
         fs.AddFile("/d/a");
       }},
      {"the file got another name", "fstatat /d a",
       [](FakeFileSystem& fs) { fs.AddHardLink("/etc/a", "/d/a"); }},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    ExampleTree(fs);
    const int file = fs.Find("/d/a");
    bool done = false;
    fs.on_call = [&](const std::string& call) {
      // "fstatat /d a" comes twice, first to examine and again after the settle. Requiring the
      // open in the log picks the second, when a count of one has already been read.
      if (call == c.when && !done && fs.Calls("open /d a").size() == 1) {
        done = true;
        c.meanwhile(fs);
      }
    };
    MaybeFailure s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(done) << c.what;
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(FailureText(*s), "chown /d/a: operation not permitted") << c.what;
    EXPECT_EQ(fs.Owner("/etc/a"), 0u) << c.what;
    // Compared with the node noted before the run, so the owner checked above belongs to the file
    // that was opened and not to a replacement.
    EXPECT_EQ(fs.Find("/etc/a"), file) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}
