/*
 * Runs GrantWriteAccess on a fake file system and checks the log of its calls, the owners left
 * behind and the descriptors still open. Errors are injected under the text of a logged call, and
 * a hook changes the tree when a chosen call is made, so races are replayed at a fixed moment. A
 * change in how calls are logged therefore affects injections and hooks as well as expected logs.
 * The second suite covers listings that already tell each entry's kind.
 */
#include "commands/fs/utils/access_unix.h"

#include <gtest/gtest.h>

#include "platform/fake_fs.h"

using Log = std::vector<std::string>;

namespace {

// /d holding a file a, a directory b with a file x, and a link l to /etc;
// everything owned by root, bob is 501.
void exampleTree(FakeFileSystem& fs) {
  fs.accounts["bob"] = 501;
  // Lies outside /d and is reached from it through the link l alone, so a changed owner here would
  // reveal that a link was followed.
  fs.AddDir("/etc");
  fs.AddFile("/etc/passwd");
  fs.AddDir("/d");
  fs.AddFile("/d/a");
  fs.AddDir("/d/b");
  fs.AddFile("/d/b/x");
  fs.AddLink("/d/l", "/etc");
}

}  // namespace

TEST(GrantWriteAccess, WorkedExampleCallSequence) {
  FakeFileSystem fs;
  exampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // The log is compared whole, so an extra, absent or reordered call fails the test. Entries are
  // addressed as a directory and a name: "fchownat /d/b x 501" changes x inside /d/b. The entries
  // of b come before l, because the walk finishes a directory before it takes the next name.
  EXPECT_EQ(fs.log, (Log{
                        "getpwnam_r bob 1024",
                        "chown /d 501",
                        "stat /d",
                        "lstat /d",
                        "openat /d",
                        "fstat /d",
                        "opendir /d",
                        "fstatat /d a",
                        "fchownat /d a 501",
                        "fstatat /d b",
                        "openat /d b nofollow",
                        "fstat /d/b",
                        "opendir /d/b",
                        "fchownat /d b 501",  // after its listing, before its entries
                        "fstatat /d/b x",
                        "fchownat /d/b x 501",
                        "close /d/b",
                        "fstatat /d l",
                        "fchownat /d l 501",
                        "close /d",
                    }));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
  // Counts descriptors opened and not yet closed, so 0 means that nothing leaked.
  EXPECT_EQ(fs.open_now, 0);
}

TEST(GrantWriteAccess, WithoutRecursiveOnlyThePathChanges) {
  FakeFileSystem fs;
  exampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", false));
  // Matching the whole log also shows that the path was neither examined nor listed.
  EXPECT_EQ(fs.log, (Log{"getpwnam_r bob 1024", "chown /d 501"}));
  EXPECT_EQ(fs.Owner("/d/a"), 0u);
}

TEST(GrantWriteAccess, RecursiveOnAFileChangesItWithoutAWalk) {
  FakeFileSystem fs;
  exampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d/a", "bob", true));
  // The stat is enough to tell that /d/a is no directory, so neither an lstat nor a listing
  // follows.
  EXPECT_EQ(fs.log, (Log{"getpwnam_r bob 1024", "chown /d/a 501", "stat /d/a"}));
  EXPECT_EQ(fs.Owner("/d/a"), 501u);
}

TEST(GrantWriteAccess, UnknownAccountChangesNothing) {
  FakeFileSystem fs;
  exampleTree(fs);
  Status s = GrantWriteAccess(fs, "/d", "", true);
  ASSERT_TRUE(s);
  // The text is the wrapper's own words followed by the message of the failed lookup. The log
  // below ends with that lookup, so no call was made on /d.
  EXPECT_EQ(s->Text(), "user  not found. user: unknown user ");
  EXPECT_EQ(fs.log, (Log{"getpwnam_r  1024"}));
  EXPECT_EQ(fs.Owner("/d"), 0u);
}

TEST(GrantWriteAccess, FailuresOfTheTop) {
  // The rows follow the order in which the top is handled. The operation in the failure is not
  // always the call that was made: a failed openat is reported as "open" and a failed opendir as
  // "fdopendir".
  const struct {
    const char* path;
    const char* inject;  // call to fail, or empty
    int err;
    const char* op;
  } cases[] = {
      {"/nope", "", ENOENT, "chown"},
      {"", "", ENOENT, "chown"},
      {"/d", "chown /d 501", EPERM, "chown"},
      {"/d", "stat /d", EACCES, "stat"},
      {"/d", "lstat /d", EIO, "lstat"},
      {"/d", "openat /d", EACCES, "open"},
      {"/d", "opendir /d", ENOMEM, "fdopendir"},
      {"/d", "readdir /d", EIO, "readdir"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    exampleTree(fs);
    if (*c.inject) fs.failures[c.inject] = {c.err};
    Status s = GrantWriteAccess(fs, c.path, "bob", true);
    ASSERT_TRUE(s) << c.inject;
    ASSERT_TRUE(s->AsPath()) << c.inject;
    EXPECT_EQ(s->AsPath()->Op, c.op) << c.inject;
    EXPECT_EQ(s->AsPath()->Path, c.path) << c.inject;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.inject;
    // The child is checked rather than /d itself, because in the rows that fail after the chown
    // the top has already changed and is not changed back.
    EXPECT_EQ(fs.Owner("/d/a"), 0u) << c.inject;
    EXPECT_EQ(fs.open_now, 0) << c.inject;
  }
}

TEST(GrantWriteAccess, ChownFailureOfTheTopStopsBeforeStat) {
  FakeFileSystem fs;
  exampleTree(fs);
  Status s = GrantWriteAccess(fs, "/nope", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "chown /nope: no such file or directory");
  // The refused chown is logged as well; no stat comes after it.
  EXPECT_EQ(fs.log, (Log{"getpwnam_r bob 1024", "chown /nope 501"}));
}

TEST(GrantWriteAccess, LinkAsTop) {
  {
    // Examined as a link: only the top is visited; chown followed it.
    FakeFileSystem fs;
    exampleTree(fs);
    fs.AddLink("/t", "/d");
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true));
    // The lstat reports a link, which ends the work before anything is opened. The chown went
    // through the link, so /d changes while /t and the entries of /d keep their owner.
    EXPECT_EQ(fs.log, (Log{"getpwnam_r bob 1024", "chown /t 501", "stat /t", "lstat /t"}));
    EXPECT_EQ(fs.Owner("/d"), 501u);
    EXPECT_EQ(fs.Owner("/t"), 0u);
    EXPECT_EQ(fs.Owner("/d/a"), 0u);
  }
  for (const char* top : {"/t/", "/t/./"}) {
    // A trailing separator resolves the link; entries carry reduced paths.
    FakeFileSystem fs;
    exampleTree(fs);
    fs.AddLink("/t", "/d");
    std::vector<std::string> paths;
    EXPECT_FALSE(GrantWriteAccess(fs, top, "bob", true));
    // The log keeps the top as it was spelled and joins names to it with a separator: for "/t/"
    // the file in b appears as "fstatat /t//b x", for "/t/./" as "fstatat /t/.//b x".
    EXPECT_EQ(fs.Calls("fstatat"), (Log{"fstatat " + std::string(top) + " a", "fstatat " + std::string(top) + " b",
                                        "fstatat " + std::string(top) + "/b x", "fstatat " + std::string(top) + " l"}));
    for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << top << p;
    // Calls matches from the start of a logged line, so the fchownat lines of the entries are not
    // counted here.
    EXPECT_EQ(fs.Calls("chown"), (Log{"chown " + std::string(top) + " 501"}));  // the top once
  }
}

TEST(GrantWriteAccess, PathTextsBelowTheTopAreReduced) {
  FakeFileSystem fs;
  exampleTree(fs);
  // The key has the spelling handed to the system, "/d/./", while the message expected below says
  // "/d/b": the reduction applies to the reported path and not to the directory being worked in.
  fs.failures["fchownat /d/./ b 501"] = {EPERM};
  Status s = GrantWriteAccess(fs, "/d/./", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "chown /d/b: operation not permitted");
}

TEST(GrantWriteAccess, NamesInUnsignedByteOrder) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.AddDir("/d");
  // Added out of order, so the order of insertion cannot pass for a sorted one. By byte value B
  // (0x42) precedes a (0x61), and a0 precedes ab as 0x30 is below 0x62. The byte 0xff must come
  // last; compared as a signed char it would be -1 and come first.
  for (const char* n : {"b", "\xff", "ab", "a", "B", "a0"}) fs.AddFile(std::string("/d/") + n);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("fstatat"),
            (Log{"fstatat /d B", "fstatat /d a", "fstatat /d a0", "fstatat /d ab", "fstatat /d b", "fstatat /d \xff"}));
}

TEST(GrantWriteAccess, EntryDeletedAfterItsDirectoryWasListed) {
  FakeFileSystem fs;
  exampleTree(fs);
  fs.AddFile("/d/b/y");
  // The hook runs before the call takes effect, so the examination itself finds x gone. That is
  // why the failure names "lstat", the operation reported for a failed fstatat.
  fs.on_call = [&](const std::string& call) {
    if (call == "fstatat /d/b x") fs.Remove("/d/b/x");
  };
  Status s = GrantWriteAccess(fs, "/d", "bob", true);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AsPath());
  EXPECT_EQ(s->AsPath()->Op, "lstat");
  EXPECT_EQ(s->AsPath()->Path, "/d/b/x");
  EXPECT_EQ(s->AsPath()->Err, ENOENT);
  EXPECT_EQ(fs.Owner("/d/a"), 501u);  // before it
  EXPECT_EQ(fs.Owner("/d/b"), 501u);
  // The failure ends the whole walk, not just the directory it happened in: y, next in b, and l,
  // next in /d, both stay with root.
  EXPECT_EQ(fs.Owner("/d/b/y"), 0u);  // after it
  EXPECT_EQ(fs.Owner("/d/l"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(GrantWriteAccess, EntryDeletedBetweenExaminationAndOwnerChange) {
  FakeFileSystem fs;
  exampleTree(fs);
  fs.on_call = [&](const std::string& call) {
    // Here the examination of a has already succeeded, so the same deletion is reported by the
    // owner change, as "chown" instead of "lstat".
    if (call == "fchownat /d a 501") fs.Remove("/d/a");
  };
  Status s = GrantWriteAccess(fs, "/d", "bob", true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Text(), "chown /d/a: no such file or directory");
  EXPECT_EQ(fs.Owner("/d/b"), 0u);
}

TEST(GrantWriteAccess, DirectoryThatCannotBeOpened) {
  // Each row breaks the opening or listing of b at a different step. The checks after the loop's
  // call are shared: a, handled earlier, has changed, while b and what follows it have not, since
  // a directory changes owner after its listing succeeds.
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
         // The swap falls between the examination of b and its opening. Opening without following
         // links then gives ELOOP; following the new link would lead the walk into /etc.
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
         // A real directory under the same name opens without an error, so it takes a comparison
         // with the examined entry to notice the swap. The expected failure is ENOENT, as if b had
         // been removed.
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
         // One queued EINTR is used up by the first attempt, so a repeated call would succeed.
         // Expecting EINTR in the result shows that this step is not repeated.
         fs.failures["opendir /d/b"] = {EINTR};
         fs.stream_failed_op = "fcntl";
       },
       "fcntl", EINTR},
      {"read fails", [](FakeFileSystem& fs) { fs.failures["readdir /d/b"] = {EIO}; }, "readdir", EIO},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    exampleTree(fs);
    c.setup(fs);
    Status s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s) << c.what;
    ASSERT_TRUE(s->AsPath()) << c.what;
    EXPECT_EQ(s->AsPath()->Op, c.op) << c.what;
    EXPECT_EQ(s->AsPath()->Path, "/d/b") << c.what;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.what;
    EXPECT_EQ(fs.Owner("/d/a"), 501u) << c.what;  // before it
    EXPECT_EQ(fs.Calls("fchownat /d b").size(), 0u) << c.what;  // its own owner stays
    EXPECT_EQ(fs.Calls("fstatat /d l").size(), 0u) << c.what;   // nothing after it
    EXPECT_EQ(fs.Owner("/d/l"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc"), 0u) << c.what;
    EXPECT_EQ(fs.Owner("/etc/passwd"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

TEST(GrantWriteAccess, InterruptedCallsAreRepeated) {
  const char* calls[] = {
      "chown /d 501",          "stat /d",        "lstat /d",          "openat /d",
      "fstat /d",              "fstatat /d a",   "fchownat /d a 501", "openat /d b nofollow",
      "fstat /d/b",            "readdir /d/b",   "fchownat /d b 501", "fstatat /d/b x",
  };
  for (const char* call : calls) {
    FakeFileSystem fs;
    exampleTree(fs);
    // Without this the log leaves out readdir calls, and the "readdir /d/b" row would count none.
    fs.log_reads = true;
    // Two queued errors fail the first two attempts and let the third through, hence at least 3
    // equal lines in the log. The bound is not exact because a directory can take several reads.
    fs.failures[call] = {EINTR, EINTR};
    EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true)) << call;
    size_t seen = 0;
    for (const std::string& l : fs.log) seen += l == call;
    EXPECT_GE(seen, 3u) << call;
    for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << call << p;
  }
}

TEST(GrantWriteAccess, DeletedButListedEntriesAreSkipped) {
  FakeFileSystem fs;
  exampleTree(fs);
  // A name the listing still returns although its entry is deleted. It has to be dropped without
  // failing the walk and without an fstatat.
  fs.ghost_names = {"gone"};
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("fstatat /d gone").size(), 0u);
}

// Where the listing tells each entry's kind, entries that are not directories
// are changed without being examined first; the documents stay the same.
TEST(GrantWriteAccessWithListedKinds, OnlyDirectoriesAreExamined) {
  FakeFileSystem fs;
  fs.report_kinds = true;
  exampleTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  // Compared with the worked example above, the fstatat lines for a, x and l are gone, which makes
  // 17 calls instead of 20. The one for b stays, since a directory is examined before it is
  // opened.
  EXPECT_EQ(fs.log, (Log{
                        "getpwnam_r bob 1024",
                        "chown /d 501",
                        "stat /d",
                        "lstat /d",
                        "openat /d",
                        "fstat /d",
                        "opendir /d",
                        "fchownat /d a 501",
                        "fstatat /d b",
                        "openat /d b nofollow",
                        "fstat /d/b",
                        "opendir /d/b",
                        "fchownat /d b 501",
                        "fchownat /d/b x 501",
                        "close /d/b",
                        "fchownat /d l 501",  // the link itself
                        "close /d",
                    }));
  for (const char* p : {"/d", "/d/a", "/d/b", "/d/b/x", "/d/l"}) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
}

TEST(GrantWriteAccessWithListedKinds, FailuresOfUnexaminedEntries) {
  struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> meanwhile;  // when /d/b/x is about to change
    int chown_err;                                    // injected refusal, 0: none
    const char* op;
    int err;
  };
  // An unexamined entry first shows that it is gone when its owner change fails. The first row
  // still expects "lstat" with ENOENT, the same failure an examined entry gives; a refusal while
  // the entry exists stays a "chown" failure.
  const Case cases[] = {
      {"deleted after its directory was listed", [](FakeFileSystem& fs) { fs.Remove("/d/b/x"); }, 0, "lstat",
       ENOENT},
      {"change refused, entry still there", nullptr, EPERM, "chown", EPERM},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    fs.report_kinds = true;
    exampleTree(fs);
    fs.AddFile("/d/b/y");
    if (c.chown_err) fs.failures["fchownat /d/b x 501"] = {c.chown_err};
    fs.on_call = [&](const std::string& call) {
      // The row given nullptr holds an empty std::function, and calling that would throw, hence
      // the second condition.
      if (call == "fchownat /d/b x 501" && c.meanwhile) c.meanwhile(fs);
    };
    Status s = GrantWriteAccess(fs, "/d", "bob", true);
    ASSERT_TRUE(s && s->AsPath()) << c.what;
    EXPECT_EQ(s->AsPath()->Op, c.op) << c.what;
    EXPECT_EQ(s->AsPath()->Path, "/d/b/x") << c.what;
    EXPECT_EQ(s->AsPath()->Err, c.err) << c.what;
    EXPECT_EQ(fs.Owner("/d/a"), 501u) << c.what;  // before it
    EXPECT_EQ(fs.Owner("/d/b/y"), 0u) << c.what;  // after it
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

TEST(GrantWriteAccessWithListedKinds, FileSwappedForALinkAfterListingChangesOnlyTheLink) {
  FakeFileSystem fs;
  fs.report_kinds = true;
  exampleTree(fs);
  fs.on_call = [&](const std::string& call) {
    // The owner of b changes after its listing and before its entries are handled, so the kind
    // recorded for x is out of date from here on.
    if (call == "fchownat /d b 501") {  // /d/b is listed: x was a file then
      fs.Remove("/d/b/x");
      fs.AddLink("/d/b/x", "/etc");
    }
  };
  EXPECT_FALSE(GrantWriteAccess(fs, "/d", "bob", true));
  EXPECT_EQ(fs.Calls("fstatat /d/b x").size(), 0u);  // it went unexamined
  // The change by name acts on the link now standing there and does not follow it, so an outdated
  // kind cannot carry the change over to /etc.
  EXPECT_EQ(fs.Owner("/d/b/x"), 501u);
  EXPECT_EQ(fs.Owner("/etc"), 0u);
  EXPECT_EQ(fs.Owner("/etc/passwd"), 0u);
}
