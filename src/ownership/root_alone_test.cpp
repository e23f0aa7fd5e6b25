// The form of the ownership change in directories only root may write, on a
// volume that enforces ownership (RootAloneDirectory, StillRootAlone,
// OnlyRootRemoves), through HandOver over the substitute file system: its
// calls; where the full form stays; a directory given away during a batch;
// running short of descriptors; and the documents and owners after a
// failure, which are those of the usual order: the waiting changes above a
// failure are made first, from the top down.
#include "ownership/root_alone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "failure_text.h"
#include "fake_fs.h"
#include "ownership/hand_over.h"

using Log = std::vector<std::string>;

namespace {

// The fake's clock stands still at 0: every status change counts as made
// just now, so every file outside this form would be watched.
//
// /t, root's and 0755, holding the files a and b, the directory s with the
// file x, and the file z; /outside/secret, which must stay root's. The
// listing tells kinds, so nothing is examined by name before it is opened.
void RootTree(FakeFileSystem& fs, bool enforcing = true) {
  fs.accounts["bob"] = 501;
  fs.enforces_ownership = enforcing;
  fs.log_volumes = true;
  fs.report_kinds = true;
  fs.AddDir("/outside");
  fs.AddFile("/outside/secret");
  fs.AddDir("/t");
  fs.AddFile("/t/a");
  fs.AddFile("/t/b");
  fs.AddDir("/t/s");
  fs.AddFile("/t/s/x");
  fs.AddFile("/t/z");
}

const char* const kTreePaths[] = {"/t", "/t/a", "/t/b", "/t/s", "/t/s/x", "/t/z"};

std::string Text(const MaybeFailure& s) { return s ? FailureText(*s) : ""; }

// The log without the lines that begin with any of `prefixes` or hold
// `inside` anywhere.
Log Without(const Log& log, std::initializer_list<const char*> prefixes, const std::string& inside = "") {
  Log out;
  for (const std::string& l : log) {
    bool drop = !inside.empty() && l.find(inside) != std::string::npos;
    for (const char* p : prefixes) drop = drop || l.compare(0, std::char_traits<char>::length(p), p) == 0;
    if (!drop) out.push_back(l);
  }
  return out;
}

// Where `line` first is in the log, or the log's size.
size_t At(const Log& log, const std::string& line) {
  return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
}

// How many lines begin with `prefix`.
size_t Count(const Log& log, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& l : log) n += l.compare(0, prefix.size(), prefix) == 0;
  return n;
}

// How often `line` is in the log.
size_t Times(const Log& log, const std::string& line) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), line));
}

// The files `names` of the directory `dir` (the label of the descriptor it
// was listed through) were each watched and examined again by name, after
// a settle of the directory: the full form. Otherwise none of them was,
// which is the form for root's directories.
void ExpectForm(const Log& log, const std::string& dir, const std::vector<std::string>& names, bool full,
                const std::string& what) {
  for (const std::string& n : names) {
    EXPECT_EQ(Times(log, "watch " + dir + "/" + n), full ? 1u : 0u) << what << ": " << dir << "/" << n;
    EXPECT_EQ(Times(log, "fstatat " + dir + " " + n), full ? 1u : 0u) << what << ": " << dir << "/" << n;
  }
  if (!full) return;
  for (const std::string& n : names) {
    const size_t watched = At(log, "watch " + dir + "/" + n);
    const size_t named = At(log, "fstatat " + dir + " " + n);
    EXPECT_LT(watched, named) << what << ": " << dir << "/" << n;
    if (watched >= named) continue;
    const auto settle = std::find(log.begin() + static_cast<std::ptrdiff_t>(watched),
                                  log.begin() + static_cast<std::ptrdiff_t>(named), "settle " + dir);
    EXPECT_NE(settle, log.begin() + static_cast<std::ptrdiff_t>(named)) << what << ": " << dir << "/" << n;
  }
}

}  // namespace

// Each file: opened without following a link and examined through its
// descriptor (the fake's open answers both), changed through it, closed with
// the others of its batch. No settle, no examination by name, no watch,
// though every file changed just now. The directory is looked at again once
// per batch, after the batch's examinations and before its changes, and
// changed after its entries; the top last of all.
TEST(RootAloneForm, CallSequence) {
  FakeFileSystem fs;
  RootTree(fs);
  EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true));
  EXPECT_EQ(fs.log, (Log{
                        "getpwnam_r bob 1024",
                        "open /",
                        "volume /",  // the resolution's start
                        "open / t",
                        "close /",
                        "volume /t",  // only root may write it (its mode said so)
                        "acl /t",
                        "openat /t . nofollow",
                        "fstat /t",
                        "close /t",  // resolution's descriptor, replaced by the listing's
                        "opendir /t",
                        "open /t a",
                        "open /t b",
                        "fstatx /t",  // the second look, after the batch's examinations, with the list
                        "volume /t",  // its volume asked again
                        "fchown /t/a 501",
                        "fchown /t/b 501",
                        "close /t/a",
                        "close /t/b",
                        "openat /t s nofollow",
                        "fstatx /t/s",  // its examination brings the list its look needs
                        "opendir /t/s",
                        "volume /t/s",
                        "open /t/s x",
                        "fstatx /t/s",
                        "volume /t/s",
                        "fchown /t/s/x 501",
                        "close /t/s/x",
                        "fchown /t/s 501",  // after its entries, through the descriptor it was listed through
                        "close /t/s",
                        "open /t z",
                        "fstatx /t",  // a batch of its own: looked at again
                        "volume /t",
                        "fchown /t/z 501",
                        "close /t/z",
                        "fchown /t 501",  // the top last
                        "close /t",
                    }));
  for (const char* p : kTreePaths) EXPECT_EQ(fs.Owner(p), 501u) << p;
  EXPECT_EQ(fs.Owner("/outside/secret"), 0u);
  EXPECT_EQ(fs.open_now, 0);
  EXPECT_EQ(fs.WatchesArmed(), 0u);

  // A listing that tells no kinds: each name is examined once before it is
  // opened, never after.
  FakeFileSystem untold;
  RootTree(untold);
  untold.report_kinds = false;
  EXPECT_FALSE(GrantWriteAccess(untold, "/t", "bob", true));
  for (const char* name : {"a", "b", "z"}) {
    EXPECT_EQ(Times(untold.log, std::string("fstatat /t ") + name), 1u) << name;
    EXPECT_EQ(At(untold.log, std::string("fstatat /t ") + name) + 1, At(untold.log, std::string("open /t ") + name))
        << name;
  }
  EXPECT_EQ(Count(untold.log, "settle"), 0u);
  EXPECT_EQ(Count(untold.log, "watch"), 0u);
  EXPECT_EQ(untold.log[untold.log.size() - 2], "fchown /t 501");

  // Without descending, the top is changed at once, and nothing is asked.
  FakeFileSystem alone;
  RootTree(alone);
  EXPECT_FALSE(GrantWriteAccess(alone, "/t", "bob", false));
  EXPECT_EQ(alone.log,
            (Log{"getpwnam_r bob 1024", "open /", "volume /", "open / t", "close /", "fchown /t 501", "close /t"}));
}

// Where the watch is not ordered with the settle and change times are whole
// seconds (HFS+), a file changed just now waits for the clock in the full
// form; in a directory only root may write it does not, unless the
// directory is given away before the second look.
TEST(RootAloneForm, NoWaitForTheClockWhereOnlyRootWrites) {
  const struct {
    const char* what;
    std::function<void(FakeFileSystem&)> change;  // before the walk
    const char* give_away_at;                      // "": never
    bool waits;
  } cases[] = {
      {"root's alone", nullptr, "", false},
      {"others may write", [](FakeFileSystem& fs) { fs.Chmod("/t", 0757); }, "", true},
      {"given away during the batch", nullptr, "open /t b", true},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    fs.kind = platform::SystemKind::Macos;
    fs.granularity = 1000000000u;
    if (c.change) c.change(fs);
    fs.on_call = [&](const std::string& call) {
      if (call == c.give_away_at) fs.Chown("/t", 501);
    };
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true)) << c.what;
    EXPECT_EQ(Count(fs.log, "sleep ") > 0, c.waits) << c.what;
    EXPECT_EQ(Count(fs.log, "volume /t/a") + Count(fs.log, "volume /t/b") + Count(fs.log, "volume /t/z") > 0,
              c.waits)
        << c.what;
    ExpectForm(fs.log, "/t/s", {"x"}, false, c.what);
    EXPECT_EQ(Count(fs.log, "volume /t/s/"), 0u) << c.what;
    for (const char* p : kTreePaths) EXPECT_EQ(fs.Owner(p), 501u) << c.what << ": " << p;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}

// A batch holds at most SettleBatch::kSize entries: the directory is looked
// at again once per batch, never per file.
TEST(RootAloneForm, OneLookPerBatch) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.enforces_ownership = true;
  fs.report_kinds = true;
  fs.AddDir("/t");
  for (int i = 0; i < 150; ++i) fs.AddFile("/t/f" + std::to_string(1000 + i));
  EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true));
  // The listing's own examination, then one look per batch of 64 (64, 64,
  // 22), each reading the status and the access list at once.
  EXPECT_EQ(fs.Calls("fstat /t"), (Log{"fstat /t"}));
  EXPECT_EQ(fs.Calls("fstatx /t"), (Log{"fstatx /t", "fstatx /t", "fstatx /t"}));
  EXPECT_EQ(Count(fs.log, "settle"), 0u);
  EXPECT_EQ(Count(fs.log, "watch"), 0u);
  EXPECT_EQ(fs.log[fs.log.size() - 2], "fchown /t 501");
  EXPECT_EQ(fs.Owner("/t/f1149"), 501u);
  EXPECT_EQ(fs.open_now, 0);
}

// Wherever anybody but root may write the directory, or its volume is not
// known to enforce that, or its state cannot be read, the directory is
// changed before its entries and each file takes the full form; for the top,
// the calls are those on a volume that enforces nothing, but for the
// questions that found so. A few states that still leave root alone take
// the short form.
TEST(RootAloneForm, ElsewhereTheFullForm) {
  using platform::AccessEntry;
  const struct Case {
    const char* what;
    const char* dir;  // /t or /t/s
    std::function<void(FakeFileSystem&, const std::string& dir)> change;
    bool full;
    size_t volume_questions;  // "ownership" calls for `dir`
  } cases[] = {
      {"a volume that enforces nothing", "/t", [](FakeFileSystem& fs, const std::string&) {
         fs.enforces_ownership = false;
       }, true, 1},
      {"its volume cannot be asked", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.failures["volume " + d] = {EIO};
       }, true, 1},
      {"its access list cannot be read", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.failures["acl " + d] = {EIO};
       }, true, 1},
      // The mode tells without asking the volume.
      {"its group may write", "/t", [](FakeFileSystem& fs, const std::string& d) { fs.Chmod(d, 0775); }, true, 0},
      {"others may write", "/t", [](FakeFileSystem& fs, const std::string& d) { fs.Chmod(d, 0757); }, true, 0},
      {"everyone, sticky", "/t", [](FakeFileSystem& fs, const std::string& d) { fs.Chmod(d, 01777); }, true, 0},
      {"the account's", "/t", [](FakeFileSystem& fs, const std::string& d) { fs.Chown(d, 501); }, true, 0},
      {"another account's, though 0555", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.Chown(d, 4242);
         fs.Chmod(d, 0555);
       }, true, 0},
      {"its list lets a user add", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddFile}});
       }, true, 1},
      {"its list lets a group remove", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kDeleteChild}});
       }, true, 1},
      {"its list lets someone change the list", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUnknown, 0, platform::kAllowEntry, platform::kWriteSecurity}});
       }, true, 1},
      {"its list grants generic write alone", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kGenericWrite}});
       }, true, 1},
      {"its list grants a right nobody names (a subdirectory)", "/t/s", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kAllowEntry, uint64_t{1} << 15}});
       }, true, 1},
      {"its group may write (a subdirectory)", "/t/s",
       [](FakeFileSystem& fs, const std::string& d) { fs.Chmod(d, 0770); }, true, 0},
      {"the account's (a subdirectory)", "/t/s", [](FakeFileSystem& fs, const std::string& d) { fs.Chown(d, 501); },
       true, 0},
      {"its list lets a user add (a subdirectory)", "/t/s", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddSubdirectory}});
       }, true, 1},
      {"its volume cannot be asked (a subdirectory)", "/t/s", [](FakeFileSystem& fs, const std::string& d) {
         fs.failures["volume " + d] = {EIO};
       }, true, 1},
      // Root alone still.
      {"its list denies a user", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kDenyEntry, platform::kAddFile}});
       }, false, 3},
      {"its list grants all only to what is made inside", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kGenericAll,
                               platform::kOnlyInherit | platform::kDirectoryInherit}});
       }, false, 3},
      {"its list lets root add", "/t", [](FakeFileSystem& fs, const std::string& d) {
         fs.SetAccessList(d, {{AccessEntry::kUser, 0, platform::kAllowEntry, platform::kAddFile}});
       }, false, 3},
      {"set-group-id, nobody writes", "/t", [](FakeFileSystem& fs, const std::string& d) { fs.Chmod(d, 02555); },
       false, 3},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    c.change(fs, c.dir);
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true)) << c.what;
    const std::string dir = c.dir;
    const std::vector<std::string> files = dir == "/t" ? std::vector<std::string>{"a", "b", "z"}
                                                       : std::vector<std::string>{"x"};
    ExpectForm(fs.log, dir, files, c.full, c.what);
    const Log& log = fs.log;
    // Once per batch in the full form: /t has two (a b, then z).
    EXPECT_EQ(Times(log, "settle " + dir), c.full ? (dir == "/t" ? 2u : 1u) : 0u) << c.what;
    const size_t changed = At(log, "fchown " + dir + " 501");
    const size_t first = At(log, "open " + dir + " " + files.front());
    const size_t last = At(log, "fchown " + dir + "/" + files.back() + " 501");
    ASSERT_LT(first, log.size()) << c.what;
    ASSERT_LT(last, log.size()) << c.what;
    if (c.full) {
      EXPECT_LT(changed, first) << c.what << ": changed before its entries";
    } else {
      EXPECT_GT(changed, last) << c.what << ": changed after its entries";
    }
    EXPECT_EQ(Times(log, "volume " + dir), c.volume_questions) << c.what;
    if (dir == "/t/s") {
      // The top keeps its form.
      ExpectForm(log, "/t", {"a", "b", "z"}, false, c.what);
      EXPECT_EQ(Times(log, "settle /t"), 0u) << c.what;
      EXPECT_EQ(log[log.size() - 2], "fchown /t 501") << c.what;
    }
    if (dir == "/t" && c.full) {
      // As on a volume that enforces nothing, but for the questions asked
      // (and for /t/s, root's alone, which keeps its own form).
      FakeFileSystem plain;
      RootTree(plain, false);
      c.change(plain, c.dir);
      EXPECT_FALSE(GrantWriteAccess(plain, "/t", "bob", true)) << c.what;
      EXPECT_EQ(Without(log, {"volume ", "acl "}, "/t/s"), Without(plain.log, {"volume ", "acl "}, "/t/s"))
          << c.what;
    }
    for (const char* p : kTreePaths) EXPECT_EQ(fs.Owner(p), 501u) << c.what << ": " << p;
    EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// A directory with a second name reaches as much outside the tree as inside:
// it never waits, and it and what it holds are refused unless the account's,
// before anything in it is examined, as on any volume.
TEST(RootAloneForm, ADirectoryWithASecondNameIsRefusedAsBefore) {
  for (bool enforcing : {true, false}) {
    FakeFileSystem fs;
    RootTree(fs, enforcing);
    fs.AddDir("/outside/u");
    fs.AddDirectoryLink("/outside/u/s", "/t/s");
    MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
    EXPECT_EQ(Text(s), "chown /t/s: operation not permitted") << enforcing;
    EXPECT_EQ(fs.Calls("open /t/s "), Log{}) << enforcing;
    EXPECT_EQ(fs.Owner("/t/s"), 0u) << enforcing;
    EXPECT_EQ(fs.Owner("/t/s/x"), 0u) << enforcing;
    EXPECT_EQ(fs.Owner("/t/a"), 501u) << enforcing;
    EXPECT_EQ(fs.Owner("/t"), 501u) << enforcing;  // the waiting change above comes first
    EXPECT_EQ(fs.open_now, 0) << enforcing;
  }
  // The top itself: refused before anything is listed.
  FakeFileSystem fs;
  RootTree(fs);
  fs.AddDirectoryLink("/outside/t", "/t");
  EXPECT_EQ(Text(GrantWriteAccess(fs, "/t", "bob", true)), "chown /t: operation not permitted");
  EXPECT_EQ(fs.Calls("opendir"), Log{});
  EXPECT_EQ(fs.Owner("/t/a"), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

// The checks that stay where only root may write: a count above one is
// refused, devices and what cannot be opened are refused unless the
// account's. Where an entry's own access list may grant its removal (the
// macOS rules), a file only its owner root and nobody its list names may
// take out takes the short form, any other the full one.
TEST(RootAloneForm, WhatStaysCheckedWhereOnlyRootWrites) {
  using platform::AccessEntry;
  enum Form { kShort, kFull, kUnchanged };
  const struct Case {
    const char* what;
    std::function<void(FakeFileSystem&)> make;  // makes /t/h
    bool entries_grant_removal;
    bool open_special_files;
    const char* document;
    Form form;      // of /t/h; kUnchanged: never changed
    uint32_t owner;  // of /t/h afterwards
  } cases[] = {
      {"a file", [](FakeFileSystem& fs) { fs.AddFile("/t/h"); }, false, false, "", kShort, 501},
      {"a second name of a file outside", [](FakeFileSystem& fs) { fs.AddHardLink("/t/h", "/outside/secret"); },
       false, false, "chown /t/h: operation not permitted", kUnchanged, 0},
      {"two names in the tree", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.AddHardLink("/t/s/h2", "/t/h");
       }, false, false, "chown /t/h: operation not permitted", kUnchanged, 0},
      {"the account's file with two names", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h", 501);
         fs.AddHardLink("/outside/h2", "/t/h");
       }, false, false, "", kShort, 501},
      {"root's device", [](FakeFileSystem& fs) { fs.AddDevice("/t/h"); }, false, false,
       "chown /t/h: operation not permitted", kUnchanged, 0},
      {"root's device, opened", [](FakeFileSystem& fs) { fs.AddDevice("/t/h"); }, false, true,
       "chown /t/h: operation not permitted", kUnchanged, 0},
      {"the account's device", [](FakeFileSystem& fs) { fs.AddDevice("/t/h", 501); }, false, false, "", kUnchanged,
       501},
      {"root's socket, unopenable", [](FakeFileSystem& fs) { fs.AddSocket("/t/h"); }, false, false,
       "chown /t/h: operation not permitted", kUnchanged, 0},
      {"root's socket, opened", [](FakeFileSystem& fs) { fs.AddSocket("/t/h"); }, false, true, "", kShort, 501},
      {"root's fifo", [](FakeFileSystem& fs) { fs.AddFifo("/t/h"); }, false, false, "", kShort, 501},
      {"macOS: root's file", [](FakeFileSystem& fs) { fs.AddFile("/t/h"); }, true, false, "", kShort, 501},
      {"macOS: its list lets the account delete it", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.SetAccessList("/t/h", {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kDelete}});
       }, true, false, "", kFull, 501},
      {"macOS: its list lets a group change the list", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.SetAccessList("/t/h", {{AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kWriteSecurity}});
       }, true, false, "", kFull, 501},
      {"macOS: its list lets someone take it", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.SetAccessList("/t/h", {{AccessEntry::kUnknown, 0, platform::kAllowEntry, platform::kTakeOwnership}});
       }, true, false, "", kFull, 501},
      {"macOS: its list denies the account", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.SetAccessList("/t/h", {{AccessEntry::kUser, 501, platform::kDenyEntry, platform::kDelete}});
       }, true, false, "", kShort, 501},
      {"macOS: its list cannot be read", [](FakeFileSystem& fs) {
         fs.AddFile("/t/h");
         fs.failures["acl /t/h"] = {EIO};
       }, true, false, "", kFull, 501},
      {"macOS: another account's file", [](FakeFileSystem& fs) { fs.AddFile("/t/h", 4242); }, true, false, "",
       kFull, 501},
      {"macOS: a second name of a file outside", [](FakeFileSystem& fs) {
         fs.AddHardLink("/t/h", "/outside/secret");
       }, true, false, "chown /t/h: operation not permitted", kUnchanged, 0},
      {"macOS: root's device", [](FakeFileSystem& fs) { fs.AddDevice("/t/h"); }, true, false,
       "chown /t/h: operation not permitted", kUnchanged, 0},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    if (c.entries_grant_removal) fs.kind = platform::SystemKind::Macos;
    fs.open_special_files = c.open_special_files;
    c.make(fs);
    const uint32_t outside = fs.Owner("/outside/secret");
    MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
    EXPECT_EQ(Text(s), c.document) << c.what;
    EXPECT_EQ(fs.Owner("/t/h"), c.owner) << c.what;
    const Log& log = fs.log;
    if (c.form == kUnchanged) {
      EXPECT_EQ(Count(log, "fchown /t/h "), 0u) << c.what;
    } else {
      // h shares its batch with a and b: the batch settles for h alone.
      ExpectForm(log, "/t", {"h"}, c.form == kFull, c.what);
      ExpectForm(log, "/t", {"a", "b"}, false, c.what);
      EXPECT_EQ(Times(log, "settle /t"), c.form == kFull ? 1u : 0u) << c.what;
    }
    EXPECT_EQ(fs.Owner("/outside/secret"), outside) << c.what;
    // The top's change waits for its entries, and comes before a failure's
    // document is given.
    EXPECT_EQ(fs.Owner("/t"), 501u) << c.what;
    const size_t top = At(log, "fchown /t 501");
    EXPECT_GT(top, At(log, "fchown /t/b 501")) << c.what;
    if (*c.document) {
      EXPECT_EQ(top, log.size() - 2) << c.what;  // nothing after it but closing /t
      EXPECT_EQ(fs.Owner("/t/s"), 0u) << c.what;
      EXPECT_EQ(fs.Owner("/t/z"), 0u) << c.what;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// Another run of the tool, started as root, can give the directory away
// while a batch of its files is being examined: the counts read before the
// second look then tell nothing, and the batch takes the full form, with the
// clock reads and examinations it had. So does every later batch there; the
// directory's own change still comes last.
TEST(RootAloneForm, ADirectoryGivenAwayDuringABatch) {
  using platform::AccessEntry;
  const struct Case {
    const char* what;
    const char* when;  // the call before which it is given away
    std::function<void(FakeFileSystem&)> give_away;
    bool first_batch_full;  // a b c d, examined before the look
    bool macos = false;     // the fake stands for a Mac
    bool whole_volume = false;  // the change reaches /t/s too
  } cases[] = {
      {"to the account", "open /t c", [](FakeFileSystem& fs) { fs.Chown("/t", 501); }, true},
      {"to everyone", "open /t c", [](FakeFileSystem& fs) { fs.Chmod("/t", 0777); }, true},
      {"to its group", "open /t c", [](FakeFileSystem& fs) { fs.Chmod("/t", 0775); }, true},
      {"by its access list", "open /t c", [](FakeFileSystem& fs) {
         fs.SetAccessList("/t", {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddFile}});
       }, true},
      {"after the last examination", "fstatx /t", [](FakeFileSystem& fs) { fs.Chown("/t", 501); }, true},
      // No entry's change time shows what its volume became: the second
      // look asks the volume again.
      {"its volume mounted again ignoring owners", "open /t c", [](FakeFileSystem& fs) {
         fs.volume_answer = [](uint64_t, platform::VolumeFacts* v) { v->Flags |= platform::kMacosMountIgnoreOwnership; };
       }, true, true, true},
      {"its volume mounted again by the account", "open /t c", [](FakeFileSystem& fs) {
         fs.volume_answer = [](uint64_t, platform::VolumeFacts* v) { v->Owner = 501; };
       }, true, true, true},
      {"its volume's stack no longer known", "open /t c", [](FakeFileSystem& fs) {
         fs.volume_answer = [](uint64_t, platform::VolumeFacts* v) { v->StackKnown = false; };
       }, true, false, true},
      // Nothing tells it stayed root's alone.
      {"not given away, but the look fails", "open /t c", [](FakeFileSystem& fs) {
         fs.failures["fstatx /t"] = {EIO};
       }, true},
      // After the look the counts were read while nobody else could take a
      // name out: the batch keeps its form, the next one does not.
      {"after the look", "fchown /t/a 501", [](FakeFileSystem& fs) { fs.Chown("/t", 501); }, false},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    if (c.macos) fs.kind = platform::SystemKind::Macos;
    fs.AddFile("/t/c");
    fs.AddFile("/t/d");
    fs.AddFile("/t/y");
    bool given = false;
    size_t looks = 0;  // of /t, the listing's examination included
    fs.on_call = [&](const std::string& call) {
      // The examination of the listing is the fstat of /t; each second
      // look an fstatx, with the access list.
      looks += call == "fstat /t" || call == "fstatx /t";
      if (!given && call == c.when) {
        given = true;
        c.give_away(fs);
      }
    };
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true)) << c.what;
    EXPECT_TRUE(given) << c.what;
    const Log& log = fs.log;
    ExpectForm(log, "/t", {"a", "b", "c", "d"}, c.first_batch_full, c.what);
    ExpectForm(log, "/t", {"y", "z"}, true, c.what);
    ExpectForm(log, "/t/s", {"x"}, c.whole_volume, c.what);  // still root's alone, unless its volume changed
    EXPECT_EQ(Times(log, "settle /t"), c.first_batch_full ? 2u : 1u) << c.what;
    // Looked at after the listing until found given away, then never again.
    EXPECT_EQ(looks, c.first_batch_full ? 2u : 3u) << c.what;
    EXPECT_EQ(log[log.size() - 2], "fchown /t 501") << c.what;
    for (const char* p : {"/t/a", "/t/c", "/t/d", "/t/s", "/t/s/x", "/t/y", "/t/z"}) {
      EXPECT_EQ(fs.Owner(p), 501u) << c.what << ": " << p;
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// What that guards against: once the directory is the account's, it puts a
// second name of root's file outside in place of a listed name, and unlinks
// it; the examination through the descriptor finds a count of one while the
// unlink is under way. Without the second look that file would be handed
// over; with it the batch settles, and the name is found gone, as for any
// entry removed after the listing.
TEST(RootAloneForm, GivenAwayAndAFileOutsideSwappedIn) {
  FakeFileSystem fs;
  RootTree(fs);
  fs.AddFile("/t/h");
  fs.on_call = [&](const std::string& call) {
    if (call != "open /t h") return;
    fs.Chown("/t", 501);  // the other run
    fs.Remove("/t/h");    // the account
    fs.AddHardLink("/t/h", "/outside/secret");
    fs.StartUnlink("/t/h");
  };
  MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
  EXPECT_EQ(Text(s), "lstat /t/h: no such file or directory");
  EXPECT_EQ(fs.Owner("/outside/secret"), 0u);
  EXPECT_EQ(fs.Calls("fchown"), (Log{"fchown /t/a 501", "fchown /t/b 501", "fchown /t 501"}));
  EXPECT_EQ(fs.open_now, 0);
  EXPECT_EQ(fs.WatchesArmed(), 0u);
}

namespace {

// /t/a/a/.../a, `depth` levels below /t, root's all; each level holds a file
// 0 (before a in the walk's order) and a file z (after it). Answers the
// directories from the top down.
std::vector<std::string> RootChain(FakeFileSystem& fs, int depth) {
  fs.accounts["bob"] = 501;
  fs.enforces_ownership = true;
  fs.report_kinds = true;
  fs.AddDir("/t");
  std::vector<std::string> dirs = {"/t"};
  for (int i = 0; i <= depth; ++i) {
    fs.AddFile(dirs.back() + "/0");
    fs.AddFile(dirs.back() + "/z");
    if (i < depth) {
      dirs.push_back(dirs.back() + "/a");
      fs.AddDir(dirs.back());
    }
  }
  return dirs;
}

}  // namespace

// A waiting directory's descriptor is never given up: when descriptors run
// short its change is made at once, through that descriptor, and what is
// left of it (z) is walked in the full form once it is reopened through
// "..", the account's by then. A change never goes through a reopened
// descriptor, whose directory nothing binds to the one examined but ".." .
TEST(RootAloneForm, ShortOfDescriptors) {
  const struct Case {
    const char* what;
    int depth;
    int open_limit;                 // -1: none
    size_t stream_needs_one;        // times the listing of /t/a/a finds no descriptor for its stream
    size_t changed_early;           // directories changed before they were done
  } cases[] = {
      {"deeper than the directories held (16)", 20, -1, 0, 5},
      // Then each level holds one fewer (DescriptorBudget::Shortage).
      {"the system refuses a fifth descriptor", 8, 4, 0, 7},
      {"a listing's stream needs one", 3, -1, 1, 3},
      // The second time the directory being listed from, /t/a, is given up.
      {"a listing's stream needs one twice", 3, -1, 2, 3},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    const std::vector<std::string> dirs = RootChain(fs, c.depth);
    fs.open_limit = c.open_limit;
    fs.stream_failed_op = PathOp::Fcntl;
    fs.failures["opendir /t/a/a"] = std::deque<int>(c.stream_needs_one, EMFILE);
    EXPECT_FALSE(GrantWriteAccess(fs, "/t", "bob", true)) << c.what;
    const Log& log = fs.log;
    size_t early = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string& d = dirs[i];
      const std::string what = std::string(c.what) + ": " + d;
      ASSERT_EQ(Times(log, "fchown " + d + " 501"), 1u) << what;
      const size_t changed = At(log, "fchown " + d + " 501");
      // Made while the descriptor it was listed through is open.
      const size_t opened = At(log, "opendir " + d);
      ASSERT_LT(opened, changed) << what;
      const auto closed = std::find(log.begin() + static_cast<std::ptrdiff_t>(opened), log.end(), "close " + d);
      EXPECT_LT(changed, static_cast<size_t>(closed - log.begin())) << what;
      // Its file 0 came before anything ran short: the short form.
      EXPECT_EQ(Times(log, "watch " + d + "/0"), 0u) << what;
      EXPECT_LT(At(log, "fchown " + d + "/0 501"), changed) << what;
      const bool done_first = i + 1 == dirs.size() || At(log, "fchown " + dirs[i + 1] + " 501") < changed;
      if (done_first) {
        // z through the descriptor it was listed through, before the change.
        EXPECT_LT(At(log, "fchown " + d + "/z 501"), changed) << what;
        EXPECT_EQ(Times(log, "watch " + d + "/z"), 0u) << what;
      } else {
        ++early;
        EXPECT_EQ(Times(log, "fchown " + d + "/z 501"), 0u) << what;  // reached through a reopened one
      }
    }
    EXPECT_EQ(early, c.changed_early) << c.what;
    // What was reopened through ".." took the full form, and was never
    // changed itself through that descriptor.
    size_t watched = 0, settled = 0;
    for (const std::string& l : log) {
      const bool reopened = l.find("/..") != std::string::npos;
      if (l.compare(0, 6, "watch ") == 0) {
        ++watched;
        EXPECT_TRUE(reopened && l.size() > 2 && l.compare(l.size() - 2, 2, "/z") == 0) << c.what << ": " << l;
      }
      if (l.compare(0, 7, "settle ") == 0) {
        ++settled;
        EXPECT_TRUE(reopened) << c.what << ": " << l;
      }
      const bool reopened_dir_changed = l.compare(0, 7, "fchown ") == 0 && l.find("/.. ") != std::string::npos;
      EXPECT_FALSE(reopened_dir_changed) << c.what << ": " << l;
    }
    EXPECT_EQ(watched, c.changed_early) << c.what;
    EXPECT_EQ(settled, c.changed_early) << c.what;
    for (int n = 1; n < fs.NodeCount(); ++n) {
      if (n != 1) {
        EXPECT_EQ(fs.NodeOwner(n), 501u) << c.what << ": node " << n;
      }
    }
    EXPECT_EQ(fs.open_now, 0) << c.what;
    if (c.open_limit >= 0) {
      EXPECT_LE(fs.open_most, c.open_limit) << c.what;
    }
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// A check or a settle of a batch that finds no descriptor left, with
// nothing waiting in its batch to free: the shallowest held directory is
// given up for it, and the change that waits for that one (the top's) is
// made first, through the descriptor it was listed through; then the call
// is made again. When nothing more can be given up, the entry keeps the
// failure, which ends the walk. /t waits; /t/s, which others may write,
// takes the full form.
TEST(RootAloneForm, ABatchShortOfDescriptorsHasTheWaitingChangeMadeFirst) {
  const struct Case {
    const char* what;
    const char* refused;  // answered EMFILE
    size_t refusals;
    const char* document;
    std::set<std::string> handed_over;  // the rest stay root's
  } cases[] = {
      {"x's check", "watch /t/s/x", 1, "", {kTreePaths, kTreePaths + 6}},
      {"the settle of /t/s", "settle /t/s", 1, "", {kTreePaths, kTreePaths + 6}},
      {"x's check, twice", "watch /t/s/x", 2, "lstat /t/s/x: too many open files",
       {"/t", "/t/a", "/t/b", "/t/s"}},
      {"the settle of /t/s, twice", "settle /t/s", 2, "lstat /t/s/x: too many open files",
       {"/t", "/t/a", "/t/b", "/t/s"}},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    fs.Chmod("/t/s", 0777);
    fs.failures[c.refused] = std::deque<int>(c.refusals, EMFILE);
    EXPECT_EQ(Text(GrantWriteAccess(fs, "/t", "bob", true)), c.document) << c.what;
    const Log& log = fs.log;
    // Made again once: after a second refusal only /t/s is held, which
    // nothing may give up.
    ASSERT_EQ(Times(log, c.refused), 2u) << c.what;
    ASSERT_EQ(Times(log, "fchown /t 501"), 1u) << c.what;
    // Between the first refusal and the call made again: the top's change,
    // then the close of the descriptor it was listed through.
    const size_t refused = At(log, c.refused);
    const size_t changed = At(log, "fchown /t 501");
    const size_t again = static_cast<size_t>(
        std::find(log.begin() + static_cast<std::ptrdiff_t>(refused) + 1, log.end(), c.refused) - log.begin());
    const size_t closed = static_cast<size_t>(
        std::find(log.begin() + static_cast<std::ptrdiff_t>(refused), log.end(), "close /t") - log.begin());
    EXPECT_LT(refused, changed) << c.what;
    EXPECT_LT(changed, closed) << c.what;
    EXPECT_LT(closed, again) << c.what;
    for (const char* p : kTreePaths) {
      EXPECT_EQ(fs.Owner(p), c.handed_over.count(p) ? 501u : 0u) << c.what << ": " << p;
    }
    EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// A failure first has the waiting changes of the directories above it made,
// from the top down, as the usual order would have made them before it; the
// first of those to fail is the document, otherwise the failure's own. The
// owners afterwards are the usual order's, but where a directory's own
// change fails after its entries were handed over: they stay handed over,
// and nothing after it is changed. /t and /t/s wait; /t/s holds x and y.
TEST(RootAloneForm, FailureDocuments) {
  const struct Case {
    const char* what;
    std::map<std::string, std::deque<int>> failures;
    const char* document;
    Log changes;                 // every owner change tried, in order
    std::set<std::string> handed_over;  // the rest stay root's
  } cases[] = {
      {"an entry's change", {{"fchown /t/s/x 501", {EPERM}}}, "chown /t/s/x: operation not permitted",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t 501", "fchown /t/s 501"}, {"/t", "/t/a", "/t/b", "/t/s"}},
      {"an entry's change, then the top's", {{"fchown /t/s/x 501", {EPERM}}, {"fchown /t 501", {EIO}}},
       "chown /t: input/output error", {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t 501"}, {"/t/a", "/t/b"}},
      {"an entry's change, then its directory's", {{"fchown /t/s/x 501", {EPERM}}, {"fchown /t/s 501", {EROFS}}},
       "chown /t/s: read-only file system",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t 501", "fchown /t/s 501"}, {"/t", "/t/a", "/t/b"}},
      {"an entry's examination", {{"open /t/s y", {EIO}}}, "lstat /t/s/y: input/output error",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t 501", "fchown /t/s 501"},
       {"/t", "/t/a", "/t/b", "/t/s", "/t/s/x"}},
      {"an entry gone after the listing", {{"open /t/s x", {ENOENT}}}, "lstat /t/s/x: no such file or directory",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t 501", "fchown /t/s 501"}, {"/t", "/t/a", "/t/b", "/t/s"}},
      // The one difference from the usual order: x and y are the account's,
      // while /t/s is not.
      {"a directory's own change, after its entries", {{"fchown /t/s 501", {EPERM}}},
       "chown /t/s: operation not permitted",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t/s/y 501", "fchown /t/s 501", "fchown /t 501"},
       {"/t", "/t/a", "/t/b", "/t/s/x", "/t/s/y"}},
      {"the top's own change, after everything", {{"fchown /t 501", {EPERM}}}, "chown /t: operation not permitted",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t/s/x 501", "fchown /t/s/y 501", "fchown /t/s 501", "fchown /t/z 501",
        "fchown /t 501"},
       {"/t/a", "/t/b", "/t/s", "/t/s/x", "/t/s/y", "/t/z"}},
      {"the top's listing", {{"opendir /t", {ENOMEM}}}, "fdopendir /t: cannot allocate memory", {"fchown /t 501"},
       {"/t"}},
      {"the top's listing, then its change", {{"readdir /t", {EIO}}, {"fchown /t 501", {EPERM}}},
       "chown /t: operation not permitted", {"fchown /t 501"}, {}},
      // Through the descriptor resolution opened it with.
      {"the top's open to be listed", {{"openat /t . nofollow", {EACCES}}}, "open /t: permission denied",
       {"fchown /t 501"}, {"/t"}},
      {"a subdirectory's listing", {{"readdir /t/s", {EIO}}}, "readdir /t/s: input/output error",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t 501"}, {"/t", "/t/a", "/t/b"}},
      {"a subdirectory's listing, then the top's change", {{"readdir /t/s", {EIO}}, {"fchown /t 501", {EIO}}},
       "chown /t: input/output error", {"fchown /t/a 501", "fchown /t/b 501", "fchown /t 501"}, {"/t/a", "/t/b"}},
      {"a subdirectory's open", {{"openat /t s nofollow", {EACCES}}}, "open /t/s: permission denied",
       {"fchown /t/a 501", "fchown /t/b 501", "fchown /t 501"}, {"/t", "/t/a", "/t/b"}},
  };
  for (const Case& c : cases) {
    FakeFileSystem fs;
    RootTree(fs);
    fs.log_reads = true;
    fs.AddFile("/t/s/y");
    fs.failures = c.failures;
    MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
    EXPECT_EQ(Text(s), c.document) << c.what;
    EXPECT_EQ(fs.Calls("fchown"), c.changes) << c.what;
    for (const char* p : {"/t", "/t/a", "/t/b", "/t/s", "/t/s/x", "/t/s/y", "/t/z"}) {
      EXPECT_EQ(fs.Owner(p), c.handed_over.count(p) ? 501u : 0u) << c.what << ": " << p;
    }
    EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
    EXPECT_EQ(fs.WatchesArmed(), 0u) << c.what;
  }
}

// A waiting change made early, for descriptors, that fails ends the walk:
// nothing is changed after it, and the changes above it came first (they
// were made early too, the shallowest directories being given up first).
TEST(RootAloneForm, AChangeMadeEarlyForDescriptorsFails) {
  for (const char* failing : {"/t", "/t/a", "/t/a/a/a"}) {
    FakeFileSystem fs;
    const std::vector<std::string> dirs = RootChain(fs, 20);
    fs.failures[std::string("fchown ") + failing + " 501"] = {EPERM};
    MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
    EXPECT_EQ(Text(s), std::string("chown ") + failing + ": operation not permitted");
    const Log changes = fs.Calls("fchown");
    ASSERT_FALSE(changes.empty()) << failing;
    EXPECT_EQ(changes.back(), std::string("fchown ") + failing + " 501") << failing;
    // The directory k deep is given up when the one 16 + k deep is held:
    // the files 0 listed before that are the account's, those below a
    // failing change included; nothing after it is.
    const size_t k = static_cast<size_t>(std::find(dirs.begin(), dirs.end(), failing) - dirs.begin());
    for (size_t i = 0; i < dirs.size(); ++i) {
      const std::string& d = dirs[i];
      EXPECT_EQ(fs.Owner(d), i < k ? 501u : 0u) << failing << ": " << d;
      EXPECT_EQ(fs.Owner(d + "/0"), i < 16 + k ? 501u : 0u) << failing << ": " << d;
      EXPECT_EQ(fs.Owner(d + "/z"), 0u) << failing << ": " << d;
    }
    EXPECT_EQ(fs.open_now, 0) << failing;
  }
}

// When the system keeps answering that no descriptor is left (ENFILE, the
// system's table being full), one call may give up several waiting
// directories in a row. Once the first of their changes has failed, the
// walk's answer is that failure, and no change is made after it: not even
// the waiting ones of the directories given up next.
TEST(RootAloneForm, NoChangeAfterAnEarlyChangeFailed) {
  FakeFileSystem fs;
  const std::vector<std::string> dirs = RootChain(fs, 3);
  fs.failures["fchown /t 501"] = {EPERM};
  // Opening the deepest directory's file 0: three answers of ENFILE give up
  // /t, /t/a and /t/a/a in turn, each while it waits.
  fs.failures["open /t/a/a/a 0"] = {ENFILE, ENFILE, ENFILE};
  MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
  EXPECT_EQ(Text(s), "chown /t: operation not permitted");
  const Log changes = fs.Calls("fchown");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), "fchown /t 501");
  for (const std::string& d : dirs) EXPECT_EQ(fs.Owner(d), 0u) << d;
  EXPECT_EQ(fs.open_now, 0);
}

// A run of the tool asked to hand a directory to root brings a directory
// given away back: between two looks at /t, one run gives /t to the
// account, which puts a second name of root's file outside in place of a
// listed name and unlinks it as the walk counts it; another run hands /t
// back to root before the second look. Both owner changes stamp /t's
// status change time, which the second look compares.
TEST(RootAloneForm, AGivenAwayDirectoryHandedBackToRoot) {
  FakeFileSystem fs;
  RootTree(fs);
  fs.AddFile("/t/h");
  fs.on_call = [&](const std::string& call) {
    if (call == "open /t h") {
      fs.Chown("/t", 501);  // a run for the account
      fs.Remove("/t/h");    // the account
      fs.AddHardLink("/t/h", "/outside/secret");
      fs.StartUnlink("/t/h");
    }
    if (call == "fstat /t") fs.Chown("/t", 0);  // a run for root, just before the look
  };
  MaybeFailure s = GrantWriteAccess(fs, "/t", "bob", true);
  EXPECT_EQ(fs.Owner("/outside/secret"), 0u) << Text(s);
}
