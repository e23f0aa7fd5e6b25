#include "ownership/walk_tree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "failure_text.h"
#include "fake_fs.h"

using Log = std::vector<std::string>;

namespace {

// Records the paths handed to the visit step and fails nothing.
struct Recorder {
  std::vector<std::string> paths;
  WalkVisit Visit() {
    return [this](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
      if (failure) return failure;
      paths.push_back(e.Path);
      return std::nullopt;
    };
  }
};

// /t/a/a/.../a, `depth` levels below /t, each level also holding a file f
// (after a in the walk's order) and a file 0 (before it).
std::string Chain(FakeFileSystem& fs, int depth) {
  fs.AddDir("/t");
  std::string p = "/t";
  for (int i = 0; i < depth; ++i) {
    fs.AddFile(p + "/0");
    p += "/a";
    fs.AddDir(p);
    fs.AddFile(p + "/f");
  }
  return p;
}

// The walk below `top`, resolved first as the ownership change resolves it;
// the log then holds the walk's calls only.
MaybeFailure WalkPath(FakeFileSystem& fs, const std::string& top, const WalkVisit& visit,
                      const WalkOptions& limits = WalkOptions()) {
  ResolvedPath resolved;
  const int limit = fs.open_limit;
  fs.open_limit = -1;
  if (int err = ResolvePath(fs, top, true, &resolved)) return Failure::Path(PathOp::Lstat, top, err);
  fs.open_limit = limit;
  fs.log.clear();
  return walkTree(fs, top, std::move(resolved.Entry), visit, limits);
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(WalkTree, VisitsEachDirectoryBeforeItsEntries) {
  FakeFileSystem fs;
  fs.AddDir("/d");
  fs.AddDir("/d/b");
  fs.AddFile("/d/b/x");
  fs.AddFile("/d/a");
  fs.AddDir("/d/c");
  Recorder r;
  EXPECT_FALSE(WalkPath(fs, "/d", r.Visit()));
  EXPECT_EQ(r.paths, (Log{"/d", "/d/a", "/d/b", "/d/b/x", "/d/c"}));
}

TEST(WalkTree, RelativeTopsGiveRelativePaths) {
  FakeFileSystem fs;
  fs.AddDir("/a");
  fs.AddDir("/a/b");
  fs.AddFile("/a/b/c");
  Recorder dot;
  EXPECT_FALSE(WalkPath(fs, ".", dot.Visit()));
  EXPECT_EQ(dot.paths, (Log{".", "a", "a/b", "a/b/c"}));
  Recorder up;
  EXPECT_FALSE(WalkPath(fs, "a/b/..", up.Visit()));
  EXPECT_EQ(up.paths, (Log{"a/b/..", "a/b", "a/b/c"}));
  Recorder root;
  EXPECT_FALSE(WalkPath(fs, "/", root.Visit()));
  EXPECT_EQ(root.paths, (Log{"/", "/a", "/a/b", "/a/b/c"}));
}

TEST(WalkTree, FewerDescriptorsThanTheLimitAssumed) {
  // The process can open only 3 directories, though the walk would hold 16:
  // it gives up ancestors when the system refuses and still visits all.
  FakeFileSystem fs;
  Chain(fs, 12);
  fs.open_limit = 3;
  Recorder r;
  EXPECT_FALSE(WalkPath(fs, "/t", r.Visit()));
  EXPECT_EQ(r.paths.size(), 37u);
  EXPECT_EQ(r.paths.back(), "/t/a/f");
  EXPECT_LE(fs.open_most, 3);
  EXPECT_EQ(fs.open_now, 0);

  // With room for one directory only, the top cannot be listed: its
  // listing is opened through the descriptor that resolved it.
  FakeFileSystem tight;
  Chain(tight, 3);
  tight.open_limit = 1;
  Recorder t;
  MaybeFailure s = WalkPath(tight, "/t", t.Visit());
  ASSERT_TRUE(s && s->AsPath());
  EXPECT_EQ(s->AsPath()->Op, PathOp::Open);
  EXPECT_EQ(s->AsPath()->Path, "/t");
  EXPECT_EQ(s->AsPath()->Err, EMFILE);
  EXPECT_EQ(tight.open_now, 0);
}

TEST(WalkTree, DescriptorsStayBoundedAndAncestorsAreReopenedAndChecked) {
  FakeFileSystem fs;
  Chain(fs, 12);
  Recorder r;
  EXPECT_FALSE(WalkPath(fs, "/t", r.Visit(), WalkOptions{3}));
  // Every entry once: 12 directories, 12 files 0, 12 files f, and the top.
  EXPECT_EQ(r.paths.size(), 37u);
  EXPECT_EQ(r.paths.back(), "/t/a/f");
  EXPECT_LE(fs.open_most, 4);  // the three held and the one being opened
  EXPECT_EQ(fs.open_now, 0);
  // The deepest three stay open; each of the ten shallower directories was
  // given up on the way down and is reopened through its child, and
  // checked, on the way back.
  size_t reopened = 0, checked = 0;
  for (const std::string& l : fs.log) {
    reopened += EndsWith(l, " .. nofollow");
    checked += l.compare(0, 6, "fstat ") == 0 && EndsWith(l, "/..");
  }
  EXPECT_EQ(reopened, 10u);
  EXPECT_EQ(checked, 10u);
  EXPECT_EQ(fs.Calls("openat /t/a/a/a/a/a/a/a/a/a/a .. nofollow").size(), 1u);
  EXPECT_EQ(fs.Calls("openat").size(), 13u + 10u);
  // Nothing is visited twice.
  std::vector<std::string> sorted = r.paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(WalkTree, SubtreeMovedAwayWhileItsParentWasClosed) {
  // The descriptor of /t/a is given up while the walk is deeper; meanwhile
  // /t/a/a is moved under /u, so ".." of it is no longer /t/a.
  FakeFileSystem fs;
  Chain(fs, 4);
  fs.AddDir("/u");
  fs.AddFile("/u/outside");
  bool moved = false;
  fs.on_call = [&](const std::string& call) {
    if (call == "fstatat /t/a/a/a/a f" && !moved) {
      moved = true;
      fs.Move("/t/a/a", "/u/a");
    }
  };
  std::vector<std::string> seen;
  WalkVisit visit = [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
    if (failure) return failure;
    seen.push_back(e.Path);
    return std::nullopt;
  };
  MaybeFailure s = WalkPath(fs, "/t", visit, WalkOptions{2});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AsPath());
  EXPECT_EQ(s->AsPath()->Op, PathOp::Open);
  EXPECT_EQ(s->AsPath()->Path, "/t/a");
  EXPECT_EQ(s->AsPath()->Err, ENOENT);
  for (const std::string& p : seen) EXPECT_EQ(p.find("outside"), std::string::npos);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(WalkTree, PathTooLongFailsAtLstatOfTheFirstTooLongPath) {
  FakeFileSystem fs;
  fs.path_max = 16;  // paths of 16 bytes or more are refused
  Chain(fs, 10);
  Recorder r;
  MaybeFailure s = WalkPath(fs, "/t", r.Visit());
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "lstat /t/a/a/a/a/a/a/0: file name too long");
  // Up to that point everything in the walk's order was visited.
  EXPECT_EQ(r.paths, (Log{"/t", "/t/0", "/t/a", "/t/a/0", "/t/a/a", "/t/a/a/0", "/t/a/a/a", "/t/a/a/a/0",
                          "/t/a/a/a/a", "/t/a/a/a/a/0", "/t/a/a/a/a/a", "/t/a/a/a/a/a/0", "/t/a/a/a/a/a/a"}));
  EXPECT_EQ(fs.Calls("fstatat /t/a/a/a/a/a/a 0").size(), 0u);
  EXPECT_EQ(fs.open_now, 0);
}

TEST(WalkTree, FailuresReachTheVisitStepWhichDecides) {
  FakeFileSystem fs;
  fs.AddDir("/d");
  fs.AddDir("/d/a");
  fs.AddFile("/d/a/x");
  fs.AddFile("/d/b");
  fs.AddFile("/d/c");
  fs.failures["openat /d a nofollow"] = {EACCES};
  fs.failures["fstatat /d b"] = {EIO};
  std::vector<std::string> seen;
  WalkVisit forgiving = [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
    seen.push_back(e.Path + (failure ? " " + FailureText(*failure) : ""));
    return std::nullopt;
  };
  EXPECT_FALSE(WalkPath(fs, "/d", forgiving));
  EXPECT_EQ(seen, (Log{"/d", "/d/a open /d/a: permission denied", "/d/b lstat /d/b: input/output error", "/d/c"}));
  EXPECT_EQ(fs.open_now, 0);
}

TEST(WalkTree, TheTopIsListedThroughItsOwnDescriptor) {
  // Renaming the top away after it was resolved does not change what is
  // walked: the walk never names it again.
  FakeFileSystem fs;
  fs.AddDir("/d");
  fs.AddFile("/d/a");
  fs.AddDir("/e");
  fs.AddFile("/e/outside");
  ResolvedPath top;
  ASSERT_EQ(ResolvePath(fs, "/d", true, &top), 0);
  fs.Move("/d", "/d.moved");
  fs.Move("/e", "/d");
  std::vector<std::string> seen;
  WalkVisit visit = [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
    if (failure) return failure;
    seen.push_back(e.Path);
    return std::nullopt;
  };
  EXPECT_FALSE(walkTree(fs, "/d", std::move(top.Entry), visit));
  EXPECT_EQ(seen, (Log{"/d", "/d/a"}));
  EXPECT_EQ(fs.open_now, 0);
}

TEST(WalkTree, TheTopIsVisitedOnceBeforeAnythingIsListed) {
  FakeFileSystem fs;
  fs.AddDir("/d");
  fs.AddFile("/d/a");
  auto logging = [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
    fs.log.push_back("visit " + e.Path + (failure ? " " + FailureText(*failure) : "") + (e.SoleName ? " sole" : ""));
    return std::nullopt;
  };
  EXPECT_FALSE(WalkPath(fs, "/d", logging));
  EXPECT_EQ(fs.Calls("visit"), (Log{"visit /d", "visit /d/a sole"}));
  EXPECT_EQ(fs.log.front(), "visit /d");

  // Not descending, the top is all there is: nothing is listed.
  WalkOptions alone;
  alone.Descend = false;
  EXPECT_FALSE(WalkPath(fs, "/d", logging, alone));
  EXPECT_EQ(fs.log, (Log{"visit /d", "close /d"}));

  // A failure listing the top comes after its visit, and ends the walk even
  // for a visit that would forgive it.
  fs.failures["openat /d . nofollow"] = {EACCES};
  MaybeFailure s = WalkPath(fs, "/d", logging);
  ASSERT_TRUE(s);
  EXPECT_EQ(FailureText(*s), "open /d: permission denied");
  EXPECT_EQ(fs.Calls("visit"), (Log{"visit /d"}));
  EXPECT_EQ(fs.open_now, 0);
}

TEST(WalkTree, ATopThatIsNoDirectoryIsCheckedAsAnyEntry) {
  // Its sole-name check settles its directory before its visit, as a batch
  // of its own; the account's own file needs none.
  const struct {
    int64_t owner;
    bool second_name;
    Log calls;  // from the visit's point of view: the settle, then the visit
  } cases[] = {
      {-1, false, {"settle /", "visit /f sole"}},
      {-1, true, {"settle /", "visit /f"}},
      {0, true, {"visit /f"}},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.AddFile("/f");
    if (c.second_name) fs.AddHardLink("/g", "/f");
    WalkOptions options;
    options.Owner = c.owner;
    EXPECT_FALSE(WalkPath(fs, "/f", [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
      EXPECT_FALSE(failure);
      EXPECT_EQ(e.Name, "f");
      fs.log.push_back("visit " + e.Path + (e.SoleName ? " sole" : ""));
      return std::nullopt;
    }, options));
    Log got;
    for (const std::string& l : fs.log) {
      if (l.compare(0, 6, "settle") == 0 || l.compare(0, 5, "visit") == 0) got.push_back(l);
    }
    EXPECT_EQ(got, c.calls) << c.owner << " " << c.second_name;
    EXPECT_EQ(fs.open_now, 0);
  }
}

// With RootAloneForm, a directory only root may write on a volume that
// enforces ownership is visited after everything below it, through the
// descriptor it was listed through, with the path and name it would have
// had first; its files have no name but their own when their count is one.
// Without it, or on another volume, the usual order.
TEST(WalkTree, RootAloneDirectoriesAreVisitedAfterTheirEntries) {
  const struct {
    const char* what;
    const char* top;  // relative ones from /
    bool form, enforcing;
    Log visits;
  } cases[] = {
      {"the form", "/t", true, true,
       {"/t/a sole", "/t/h", "/t/s/x sole", "/t/s s", "/t/z sole", "/t ."}},
      {"a relative top", "t", true, true, {"t/a sole", "t/h", "t/s/x sole", "t/s s", "t/z sole", "t ."}},
      {"the working directory", ".", true, true,
       {"a sole", "h", "s/x sole", "s s", "z sole", ". ."}},
      {"without the form", "/t", false, true, {"/t .", "/t/a sole", "/t/h", "/t/s s", "/t/s/x sole", "/t/z sole"}},
      {"on a volume that enforces nothing", "/t", true, false,
       {"/t .", "/t/a sole", "/t/h", "/t/s s", "/t/s/x sole", "/t/z sole"}},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.enforces_ownership = c.enforcing;
    fs.log_volumes = true;
    fs.AddDir("/t");
    fs.AddFile("/t/a");
    fs.AddFile("/t/h");
    fs.AddHardLink("/h2", "/t/h");
    fs.AddDir("/t/s");
    fs.AddFile("/t/s/x");
    fs.AddFile("/t/z");
    if (std::string(c.top) == ".") fs.SetCwd("/t");
    Log visits;
    WalkOptions options;
    options.RootAloneForm = c.form;
    EXPECT_FALSE(WalkPath(fs, c.top, [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
      EXPECT_FALSE(failure) << c.what << ": " << e.Path;
      // Every visit gets a descriptor open on what was examined.
      platform::FileInfo now;
      EXPECT_EQ(fs.Fstat(e.Fd, &now), 0) << c.what << ": " << e.Path;
      EXPECT_TRUE(platform::SameObject(now, e.Info)) << c.what << ": " << e.Path;
      EXPECT_EQ(e.At == -1, e.Info.IsDir) << c.what << ": " << e.Path;
      visits.push_back(e.Path + (e.Info.IsDir ? " " + e.Name : "") + (e.SoleName ? " sole" : ""));
      return std::nullopt;
    }, options)) << c.what;
    EXPECT_EQ(visits, c.visits) << c.what;
    // Asked only where the form could be taken, and again at each second
    // look of a directory found root's alone, once per batch (/t: a and h,
    // then z; /t/s: x).
    EXPECT_EQ(fs.Calls("volume").size(), c.form ? (c.enforcing ? 5u : 2u) : 0u) << c.what;
    EXPECT_EQ(fs.open_now, 0) << c.what;
  }
}
