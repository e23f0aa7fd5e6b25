// The ownership walk cannot be steered outside its tree: while it runs as
// root, another thread changes the tree under it the way the receiving
// account could, and whatever the walk meets, nothing outside may change
// owner. Each race has to be met in at least one run, or it proves nothing.
//
// The hard-link races run the walk in this process over the system's file
// system; the racer is root, which may link any file. The others run the
// real binary.
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/inotify.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ownership/hand_over.h"
#include "hostile_fixture.h"
#include "ownership_fixture.h"
#include "platform/fs.h"
#include "process.h"
#include "stopped_run.h"

namespace {

TEST(Steering, SwappingADirectoryForALinkNeverReachesOutside) {
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());

  // Outside: what the swapped-in link points to, all root's.
  const std::string out = dir / "outside";
  std::vector<std::string> outside{out, out + "/sub"};
  ASSERT_TRUE(MakeDir(out));
  ASSERT_TRUE(MakeDir(out + "/sub"));
  for (int i = 0; i < 8; ++i) {
    outside.push_back(out + "/f" + std::to_string(i));
    outside.push_back(out + "/sub/g" + std::to_string(i));
  }
  for (size_t i = 2; i < outside.size(); ++i) ASSERT_TRUE(MakeFile(outside[i]));

  // The tree: a victim directory v with as many names as the outside one,
  // so that a walk steered into the link would find the same shape.
  const std::string tree = dir / "tree";
  ASSERT_TRUE(MakeDir(tree));
  ASSERT_TRUE(MakeFile(tree + "/a"));
  ASSERT_TRUE(MakeFile(tree + "/z"));
  const std::string v = tree + "/v";
  ASSERT_TRUE(MakeDir(v));
  ASSERT_TRUE(MakeDir(v + "/sub"));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(MakeFile(v + "/f" + std::to_string(i)));
    ASSERT_TRUE(MakeFile(v + "/sub/g" + std::to_string(i)));
  }
  const std::string held = tree + "/v.held";
  const std::string link = tree + "/v.link";
  ASSERT_TRUE(MakeLink(out, link));

  // v is a directory, then the link for a moment, then the directory again.
  // Each state lasts long enough for a walk that went by paths to resolve
  // one of its calls through the link.
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (rename(v.c_str(), held.c_str()) != 0) continue;
      if (rename(link.c_str(), v.c_str()) == 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        rename(v.c_str(), link.c_str());
      }
      rename(held.c_str(), v.c_str());
      swaps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  const std::string success = "{\"result\":null,\"error\":null,\"success\":true}\n";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  int runs = 0, tripped = 0;
  std::vector<std::string> changed_outside;
  while (runs < 200 && std::chrono::steady_clock::now() < deadline) {
    ++runs;
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree});
    // A run that met the swap ends with the failure of the step it met it
    // at (the entry was gone, or was a link where a directory had been).
    if (r.out != success) ++tripped;
    ASSERT_EQ(r.out.rfind("{\"result\":null,", 0), 0u) << r.out;
    for (const std::string& p : outside) {
      if (OwnerOf(p) != 0) changed_outside.push_back(p + " after run " + std::to_string(runs));
    }
    if (!changed_outside.empty()) break;
  }
  stop.store(true);
  swapper.join();

  EXPECT_TRUE(changed_outside.empty()) << "changed outside the tree: " << changed_outside.front();
  for (const std::string& p : outside) EXPECT_EQ(OwnerOf(p), 0) << p;
  // The fixture has to have raced for real, or it proves nothing.
  EXPECT_GT(swaps.load(), runs);
  EXPECT_GT(tripped, 0) << "no run met the swap in " << runs << " runs";
  EXPECT_EQ(OwnerOf(tree + "/a"), static_cast<long>(nobody.uid));
  std::printf("steering: %d runs, %d met the swap, %ld swaps\n", runs, tripped, swaps.load());
}

// What the racing tests share: the outside, root's, that the swaps point at,
// and the account's home beside it. The home and everything the account
// could have made in it are nobody's.
class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    nobody_ = Nobody();
    if (const char* why = AsRootForNobody::WhyNot(nobody_)) GTEST_SKIP() << why;
    ASSERT_FALSE(dir_.path().empty());
    out_ = dir_ / "outside";
    secret_ = out_ + "/secret";
    ASSERT_TRUE(MakeDir(out_));
    ASSERT_TRUE(MakeFile(secret_));
    ASSERT_TRUE(MakeDir(out_ + "/sub"));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(MakeFile(out_ + "/f" + std::to_string(i)));
      ASSERT_TRUE(MakeFile(out_ + "/sub/g" + std::to_string(i)));
    }
    outside_ = OwnersBelow(out_);
    outside_["."] = 0;
    home_ = dir_ / "home";
    ASSERT_TRUE(MakeDir(home_));
    ASSERT_TRUE(GiveTo(home_, nobody_.uid));
  }

  // What changed in the outside since it was made, its own owner included;
  // empty when nothing did.
  std::string OutsideChanged() const {
    std::map<std::string, long> now = OwnersBelow(out_);
    now["."] = OwnerOf(out_);
    return OwnerDifferences(outside_, now);
  }

  long nobody() const { return static_cast<long>(nobody_.uid); }

  Account nobody_;
  ScratchDir dir_;
  std::string out_, secret_, home_;
  std::map<std::string, long> outside_;
};

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// (a) A file is, for a moment, a second name of root's secret file, then
// the account's file again; each swap is one rename, so the name is always
// there. Neither the name's examination nor its change may hand over the
// secret file: not when the walk examined the account's file and the name
// changed before the owner did, nor when it opened the hard link and the
// name went back before the link count was read. The file is an entry of
// the tree, or the top itself, which is changed through its descriptor in
// both forms.
TEST_F(Race, AFileSwappedForAHardLinkToRootsFileIsNeverHandedOver) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeDir(tree));
  ASSERT_TRUE(GiveTo(tree, nobody_.uid));
  ASSERT_TRUE(MakeFile(tree + "/a"));
  ASSERT_TRUE(MakeFile(tree + "/z"));
  const std::string v = tree + "/v";
  ASSERT_TRUE(MakeFile(v));
  ASSERT_TRUE(GiveTo(v, nobody_.uid));
  // Outside the tree, in the home: the walk never lists them.
  const std::string held = home_ + "/v.held", fresh = home_ + "/v.new";
  // A failure at v, the refusal of the hard link or v found replaced: the
  // account's own file there is never refused.
  const std::string at_v = "\"Path\":\"" + v + "\"";

  platform::FileSystem& fs = platform::SystemFileSystem();
  const struct {
    const char* what;
    std::function<std::string()> run;
  } cases[] = {
      {"an entry of the tree, in process",
       [&] { return DocumentOf(GrantWriteAccess(fs, tree, "nobody", true)); }},
      {"the top, in process", [&] { return DocumentOf(GrantWriteAccess(fs, v, "nobody", false)); }},
      {"the top, binary",
       [&] { return RunFsops({"fs.grantWriteAccess", "--username", "nobody", "--path", v}).out; }},
  };
  for (const auto& c : cases) {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread racer([&] {
      while (!stop.load()) {
        if (link(v.c_str(), held.c_str()) != 0) break;
        if (link(secret_.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), v.c_str()) != 0) break;
        swaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        if (rename(held.c_str(), v.c_str()) != 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(2);
    long runs = 0, met = 0;
    std::string unexpected, changed;
    while (runs < 50000 && Clock::now() < deadline) {
      ++runs;
      const std::string doc = c.run();
      if (doc != SuccessDocument() && doc.find(at_v) != std::string::npos) {
        ++met;
      } else if (doc != SuccessDocument()) {
        unexpected = doc;
      }
      changed = OutsideChanged();
      if (!changed.empty() || !unexpected.empty()) break;
    }
    stop.store(true);
    racer.join();
    const long ms = MillisecondsSince(start);

    EXPECT_EQ(changed, "") << c.what << ", after run " << runs;
    EXPECT_EQ(unexpected, "") << c.what << ", after run " << runs;
    EXPECT_GT(swaps.load(), 0) << c.what << ": the racer never swapped";
    EXPECT_GT(met, 0) << c.what << ": no run met the swap in " << runs << " runs";
    EXPECT_EQ(OwnerOf(v), nobody()) << c.what;  // the account's file is back in its place
    std::printf("hard link for a file (%s): %ld runs, %ld met the swap, %ld swaps, %ld ms\n", c.what, runs, met,
                swaps.load(), ms);
    if (!changed.empty()) {
      ASSERT_TRUE(GiveTo(secret_, 0));  // the next case starts from root's file again
    }
  }
  EXPECT_EQ(OwnerOf(tree + "/z"), nobody());
}

#if defined(__linux__)
// One inotify event at a time from a buffer read whole.
struct Events {
  alignas(struct inotify_event) char buf[65536];
  ssize_t len = 0;
  ssize_t pos = 0;
};

// (b) A large directory of the tree is moved away while the walk lists it,
// and a second name of root's secret file takes its place. The walk must
// hand over the directory it listed (now elsewhere) and never the name. The
// walk is stopped at each kind of call it makes on the directory (its open,
// its examination, the reads of its listing, the looks that tell only root
// may still write it, its owner change, which comes after its entries for
// that reason), at the first, second and last of each kind, and the move
// is made there, each in a run of its own.

// A tree whose directory big holds `entries` files, between a and z.
bool MakeTreeWithABigDirectory(const std::string& tree, uid_t account, int entries) {
  if (!MakeDir(tree) || !GiveTo(tree, account) || !MakeFile(tree + "/a") || !MakeDir(tree + "/big") ||
      !MakeFile(tree + "/z")) {
    return false;
  }
  int fd = open((tree + "/big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  char name[16];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "e%05d", i);
    int f = openat(fd, name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (f < 0) break;
    close(f);
    if (i + 1 == entries) {
      close(fd);
      return true;
    }
  }
  close(fd);
  return false;
}

// Every entry directly in the directory `dir` given to `uid`.
bool GiveEntriesTo(const std::string& dir, uid_t uid) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool given = true;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    given = fchownat(dirfd(d), e->d_name, uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) == 0 && given;
  }
  closedir(d);
  return given;
}

// Whether every entry below `dir` is `uid`'s; `why` names one that is not.
bool AllEntriesOf(const std::string& dir, long uid, std::string* why) {
  for (const auto& owner : OwnersBelow(dir)) {
    if (owner.second != uid) {
      *why = owner.first + " is " + std::to_string(owner.second) + "'s";
      return false;
    }
  }
  return true;
}

// Matches as `at` does, keeping the call it matched last in `*met`: in a
// move, the call the tool waits at.
CallMatch Remembered(const CallMatch& at, ToolCall* met) {
  return [at, met](const ToolCall& c) {
    if (!at(c)) return false;
    *met = c;
    return true;
  };
}

// A walk of the tree run with `stops`; `*document` is what it answered.
using StoppedWalk = std::function<StoppedRun(const std::vector<CallStop>& stops, std::string* document)>;

// Moves the tree's directory big away at calls of the walk on it, one run
// each, and checks what the walk did with the directory and with the name.
void MoveTheBigDirectoryAtItsCalls(const std::string& tree, const std::string& secret, const Account& account,
                                   const StoppedWalk& walk, const std::function<std::string()>& outside_changed,
                                   const char* form) {
  const std::string big = tree + "/big", away = tree + "/big.away";
  const long uid = static_cast<long>(account.uid);
  std::string doc;
  const StoppedRun quiet = walk({}, &doc);
  const std::vector<std::string>& calls = quiet.calls;
  ASSERT_EQ(doc, SuccessDocument()) << form;
  // The calls on big, by kind; its entries' calls are not on big.
  std::map<std::string, std::vector<size_t>> on_big;
  for (size_t i = 0; i < calls.size(); ++i) {
    const size_t open = calls[i].find('(');
    if (open != std::string::npos && calls[i].compare(open, std::string::npos, "(" + big + ")") == 0) {
      on_big[calls[i]].push_back(i);
    }
  }
  // More than one read before the end of the listing: a move between two
  // of them is driven too.
  ASSERT_GE(on_big["getdents64(" + big + ")"].size(), 3u) << form << "\n" << quiet.Log();
  std::vector<bool> chosen(calls.size(), false);
  size_t made_on_big = 0;
  for (const auto& kind : on_big) {
    const std::vector<size_t>& at = kind.second;
    made_on_big += at.size();
    chosen[at.front()] = chosen[at[at.size() > 1 ? 1 : 0]] = chosen[at.back()] = true;
  }
  std::vector<size_t> stops;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (chosen[i]) stops.push_back(i);
  }

  for (size_t i : stops) {
    const std::string where = std::string(form) + ", at " + calls[i];
    // Back as it was made: big in its place, root's with its entries, and
    // no second name of the secret file.
    if (OwnerOf(away) >= 0) {
      ASSERT_EQ(unlink(big.c_str()), 0) << where;
      ASSERT_EQ(rename(away.c_str(), big.c_str()), 0) << where;
    }
    ASSERT_TRUE(GiveTo(big, 0) && GiveEntriesTo(big, 0) && GiveTo(tree + "/a", 0) && GiveTo(tree + "/z", 0))
        << where;

    ToolCall met;
    const CallStop stop{calls[i], Remembered(CallNamed(calls[i]), &met),
                        [&] {
                          // The account moves its tree's entry; the second
                          // name is root's to make here, as protected hard
                          // links keep the account from linking root's
                          // file, which other systems let it do.
                          return AsAccount(account.uid, account.gid,
                                           [&] { return rename(big.c_str(), away.c_str()) == 0; }) &&
                                 link(secret.c_str(), big.c_str()) == 0;
                        },
                        OccurrenceOf(calls, i)};
    const StoppedRun run = walk({stop}, &doc);
    EXPECT_TRUE(run.AllReached()) << where << "\n" << run.Log();
    EXPECT_EQ(outside_changed(), "") << where;
    EXPECT_EQ(OwnerOf(secret), 0) << where;
    std::string why;
    if (met.name == "big") {
      // Before the walk opened it, by its name in the tree: it meets the
      // second name, refuses it, and never reaches the moved directory.
      EXPECT_EQ(doc, PathFailureDocument("chown", big, EPERM)) << where;
      EXPECT_EQ(OwnerOf(away), 0) << where;
      EXPECT_TRUE(AllEntriesOf(away, 0, &why)) << where << ": " << why;
    } else {
      // Through its descriptor: the directory listed is handed over where
      // it went, with everything in it, and the walk goes on.
      EXPECT_EQ(doc, SuccessDocument()) << where;
      EXPECT_EQ(OwnerOf(away), uid) << where;
      EXPECT_TRUE(AllEntriesOf(away, uid, &why)) << where << ": " << why;
      EXPECT_EQ(OwnerOf(tree + "/z"), uid) << where;
    }
    if (OwnerOf(secret) != 0) {
      ASSERT_TRUE(GiveTo(secret, 0));  // the next run starts from root's file again
    }
  }
  std::printf("big directory moved during its listing (%s): moved at %zu of its %zu calls\n", form, stops.size(),
              made_on_big);
}

TEST_F(Race, ABigDirectoryMovedDuringItsListingInProcess) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeTreeWithABigDirectory(tree, nobody_.uid, 1500));
  platform::FileSystem& fs = platform::SystemFileSystem();
  MoveTheBigDirectoryAtItsCalls(
      tree, secret_, nobody_,
      [&](const std::vector<CallStop>& stops, std::string* doc) {
        int answer = 0;
        return RunStoppedInProcess(
            [&] {
              *doc = DocumentOf(GrantWriteAccess(fs, tree, "nobody", true));
              return 0;
            },
            stops, &answer);
      },
      [&] { return OutsideChanged(); }, "descriptor form, in process");
  EXPECT_EQ(OutsideChanged(), "");
}

TEST_F(Race, ABigDirectoryMovedDuringItsListingThroughTheBinary) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeTreeWithABigDirectory(tree, nobody_.uid, 1500));
  MoveTheBigDirectoryAtItsCalls(
      tree, secret_, nobody_,
      [&](const std::vector<CallStop>& stops, std::string* doc) {
        StoppedRun run =
            RunFsopsStopped({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree}, stops);
        *doc = run.result.out;
        return run;
      },
      [&] { return OutsideChanged(); }, "binary");
  EXPECT_EQ(OutsideChanged(), "");
}
#else
TEST_F(Race, ABigDirectoryMovedDuringItsListingInProcess) {
  GTEST_SKIP() << "the walk is stopped at its calls by seccomp's user notification, which only Linux has";
}
TEST_F(Race, ABigDirectoryMovedDuringItsListingThroughTheBinary) {
  GTEST_SKIP() << "the walk is stopped at its calls by seccomp's user notification, which only Linux has";
}
#endif

// A name listed as a directory that is gone, a file or the account's link
// to the outside by the time the walk opens it: the walk examines it as
// what it is then. The walk is stopped at each of its calls after the
// listing of the tree up to its first call on the name, and the account
// moves the directory aside there (to a name the listing never held) and
// leaves nothing, a file or the link in its place. Through the binary.
#if defined(__linux__)
TEST_F(Race, AListedDirectorySwappedBeforeItIsOpened) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeDir(tree));
  ASSERT_TRUE(GiveTo(tree, nobody_.uid));
  const std::string a = tree + "/a", b = tree + "/b", z = tree + "/z", aside = tree + "/b.aside";
  const std::vector<std::string> args = {"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree};
  // Root's a and z, and root's directory b holding root's file, as the walk
  // lists them.
  const auto reset = [&] {
    for (const std::string& p : {b, aside}) {
      unlink((p + "/x").c_str());
      if (rmdir(p.c_str()) != 0) unlink(p.c_str());
    }
    for (const std::string& p : {a, z}) {
      if (OwnerOf(p) < 0 && !MakeFile(p)) return false;
      if (!GiveTo(p, 0)) return false;
    }
    return MakeDir(b) && MakeFile(b + "/x");
  };
  ASSERT_TRUE(reset());
  const StoppedRun quiet = RunFsopsStopped(args, {});
  const std::vector<std::string>& calls = quiet.calls;
  // The window: from the call after the last read of the tree's listing,
  // which reads it to its end before anything in it is examined, to the
  // first call on b.
  const std::string listing = "getdents64(" + tree + ")";
  size_t first = 0;
  while (first < calls.size() && calls[first] != listing) ++first;
  while (first + 1 < calls.size() && calls[first + 1] == listing) ++first;
  size_t last = first;
  while (last < calls.size() && calls[last].find("(" + b + ")") == std::string::npos) ++last;
  ASSERT_EQ(quiet.result.out, SuccessDocument());
  ASSERT_LT(last, calls.size()) << "no listing of the tree, or no call on b after it:\n" << quiet.Log();
  ++first;

  const struct {
    const char* what;
    std::function<bool()> replace;  // what the account leaves at b after moving it aside
    std::string document;
  } forms[] = {
      {"gone", [] { return true; }, PathFailureDocument("lstat", b, ENOENT)},
      {"a file", [&] { return bool(MakeFile(b)); }, SuccessDocument()},
      {"a link to the outside", [&] { return bool(MakeLink(out_, b)); }, SuccessDocument()},
  };
  for (const auto& form : forms) {
    for (size_t i = first; i <= last; ++i) {
      const std::string where = std::string(form.what) + ", at " + calls[i];
      ASSERT_TRUE(reset()) << where;
      const StoppedRun run = RunFsopsStopped(
          args, {{calls[i], CallNamed(calls[i]),
                  [&] {
                    return AsAccount(nobody_.uid, nobody_.gid,
                                     [&] { return rename(b.c_str(), aside.c_str()) == 0 && form.replace(); });
                  },
                  OccurrenceOf(calls, i)}});
      EXPECT_TRUE(run.AllReached()) << where << "\n" << run.Log();
      EXPECT_EQ(run.result.out, form.document) << where;
      EXPECT_EQ(OutsideChanged(), "") << where;
      // The directory moved aside is never walked.
      EXPECT_EQ(OwnerOf(aside), 0) << where;
      EXPECT_EQ(OwnerOf(aside + "/x"), 0) << where;
      if (form.document != SuccessDocument()) {
        EXPECT_EQ(OwnerOf(b), -1) << where;
      } else {
        // Handed over as any entry, a link itself and never its target,
        // and the walk goes on.
        EXPECT_EQ(OwnerOf(b), nobody()) << where;
        EXPECT_EQ(OwnerOf(z), nobody()) << where;
      }
    }
  }
  std::printf("listed directory swapped before its open: each form at the %zu calls from the listing to b's first\n",
              last - first + 1);
}
#else
TEST_F(Race, AListedDirectorySwappedBeforeItIsOpened) {
  GTEST_SKIP() << "the walk is stopped at its calls by seccomp's user notification, which only Linux has";
}
#endif

// (c) The top is, for a moment, the account's link to the outside, then the
// account's tree again.
TEST_F(Race, TheTopSwappedForTheAccountsLinkToTheOutside) {
  const std::string top = home_ + "/t";
  ASSERT_TRUE(MakeDir(top));
  ASSERT_TRUE(GiveTo(top, nobody_.uid));
  ASSERT_TRUE(MakeFile(top + "/a"));
  ASSERT_TRUE(MakeDir(top + "/sub"));
  ASSERT_TRUE(MakeFile(top + "/sub/g0"));
  const std::string held = home_ + "/t.held", link = home_ + "/t.link";
  ASSERT_TRUE(MakeLinkOwnedBy(out_, link, nobody_.uid));

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    while (!stop.load()) {
      if (rename(top.c_str(), held.c_str()) != 0) continue;
      if (rename(link.c_str(), top.c_str()) == 0) {
        swaps.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        rename(top.c_str(), link.c_str());
      }
      rename(held.c_str(), top.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(5);
  long runs = 0, met = 0;
  std::string unexpected, changed;
  while (runs < 400 && Clock::now() < deadline) {
    // As a link and, with a trailing separator, listed through.
    const std::string path = runs++ % 2 == 0 ? top : top + "/";
    const std::string doc =
        RunFsops({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", path}).out;
    if (doc == PathFailureDocument("chown", path, EPERM)) {
      ++met;  // resolved to the account's link
    } else if (doc != SuccessDocument() && doc != PathFailureDocument("chown", path, ENOENT)) {
      unexpected = doc;  // ENOENT: between the two renames
    }
    changed = OutsideChanged();
    if (!changed.empty() || !unexpected.empty()) break;
  }
  stop.store(true);
  racer.join();
  const long ms = MillisecondsSince(start);

  EXPECT_EQ(changed, "") << "after run " << runs;
  EXPECT_EQ(unexpected, "") << "after run " << runs;
  EXPECT_EQ(OutsideChanged(), "");
  EXPECT_GT(met, 0) << "no run met the account's link in " << runs << " runs";
  EXPECT_EQ(OwnerOf(top + "/sub/g0"), nobody());
  std::printf("top swapped for a link: %ld runs, %ld met the link, %ld swaps, %ld ms\n", runs, met, swaps.load(),
              ms);
}

#if defined(__linux__)
// (d) The directory ensure has just created trades places with the
// account's link to the outside (one exchange, so the name is never
// missing), before ensure hands it over or creates the next level in it.
// For one level and for two, ensure is stopped at each of its calls on the
// level after it created it (mkdirat), and on the level it makes in it,
// and the account makes the exchange there. Then a storm of such exchanges
// at whatever moment, as more evidence.
TEST_F(Race, TheDirectoryEnsureCreatedSwappedForTheAccountsLink) {
  // The link waits under the spare name; after a swap the directory is there.
  const std::string made = home_ + "/new", spare = home_ + "/new.spare";
  ASSERT_TRUE(MakeLinkOwnedBy(out_, spare, nobody_.uid));
  auto remove_tree = [](const std::string& d) {
    rmdir((d + "/leaf").c_str());
    rmdir(d.c_str());
  };
  // Back to no directory and the link under the spare name; false when
  // that could not be done.
  auto reset = [&] {
    struct stat st;
    if (lstat(made.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      remove_tree(spare);
      rename(made.c_str(), spare.c_str());
    } else {
      remove_tree(made);
    }
    return lstat(made.c_str(), &st) != 0 && lstat(spare.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
           OwnerOf(spare) == nobody();
  };
  ProcessOptions o;
  o.umask = 022;

  size_t driven = 0;
  for (const std::string& path : {made, made + "/leaf"}) {
    const bool one_level = path == made;
    const std::vector<std::string> args = {"fs.ensureDirWritable", "--path", path, "--username", "nobody"};
    ASSERT_TRUE(reset()) << path;
    const StoppedRun quiet = RunFsopsStopped(args, {}, o);
    ASSERT_EQ(quiet.result.out, SuccessDocument()) << path;
    const std::vector<std::string>& calls = quiet.calls;
    size_t created = 0;
    while (created < calls.size() && calls[created] != "mkdirat(" + made + ")") ++created;
    ASSERT_LT(created, calls.size()) << quiet.Log();
    for (size_t i = created + 1; i < calls.size(); ++i) {
      const size_t open = calls[i].find('(');
      const std::string on = open == std::string::npos ? "" : calls[i].substr(open + 1, calls[i].size() - open - 2);
      if (on != made && on.compare(0, made.size() + 1, made + "/") != 0) continue;
      ++driven;
      const std::string where = path + ", at " + calls[i];
      ASSERT_TRUE(reset()) << where;
      ToolCall met;
      const StoppedRun run = RunFsopsStopped(
          args,
          {{calls[i], Remembered(CallNamed(calls[i]), &met),
            [&] {
              return AsAccount(nobody_.uid, nobody_.gid, [&] {
                return renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0;
              });
            },
            OccurrenceOf(calls, i)}},
          o);
      EXPECT_TRUE(run.AllReached()) << where << "\n" << run.Log();
      EXPECT_EQ(OutsideChanged(), "") << where;
      EXPECT_EQ(OwnerOf(made), nobody()) << where;  // the account's link, its own still
      if (met.name == "new") {
        // By its name in the home, before ensure held what it made: it
        // finds the link where it made a directory, and creates nothing
        // more and hands nothing over.
        EXPECT_EQ(run.result.out, CreationFailureDocument()) << where;
        EXPECT_EQ(OwnerOf(spare), 0) << where;
        EXPECT_EQ(OwnerOf(spare + "/leaf"), -1) << where;
      } else {
        // Through the descriptor of what it made: it goes on there, and
        // hands over what it created, wherever that is now.
        EXPECT_EQ(run.result.out, SuccessDocument()) << where;
        EXPECT_EQ(OwnerOf(spare), one_level ? nobody() : 0) << where;
        EXPECT_EQ(OwnerOf(spare + "/leaf"), one_level ? -1 : nobody()) << where;
      }
    }
  }
  ASSERT_TRUE(reset());
  std::printf("created directory swapped for a link: the exchange made at %zu calls\n", driven);

  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(in, 0);

  std::atomic<bool> stop{false}, armed{false}, attempting{false};
  std::atomic<int> watch{-1};
  std::atomic<long> swaps{0};
  std::thread racer([&] {
    while (!stop.load()) {
      attempting.store(true);
      if (armed.load() && renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0) {
        watch.store(inotify_add_watch(in, spare.c_str(), IN_ATTRIB | IN_ONLYDIR));
        swaps.fetch_add(1);
        armed.store(false);
      }
      attempting.store(false);
      if (!armed.load()) std::this_thread::yield();
    }
  });
  // Whether the watched directory itself (`name` empty) or its entry `name`
  // changed owner since the watch began; the events are read to the end.
  auto changed_since_the_swap = [&](int wd, const std::string& name) {
    bool seen = false;
    Events ev;
    while ((ev.len = read(in, ev.buf, sizeof ev.buf)) > 0) {
      for (ev.pos = 0; ev.pos < ev.len;) {
        const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(ev.buf + ev.pos);
        ev.pos += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        const std::string entry = e->len == 0 ? "" : std::string(e->name);
        if (wd >= 0 && e->wd == wd && (e->mask & IN_ATTRIB) && entry == name) seen = true;
      }
    }
    return seen;
  };

  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(2);
  long runs = 0, refused = 0, went_on[2] = {0, 0};
  std::string unexpected, changed, left;
  while (runs < 300 && Clock::now() < deadline) {
    // One level, handed over; two levels, the second created in the first.
    const int shape = static_cast<int>(runs++ % 2);
    const std::string path = shape == 0 ? made : made + "/leaf";
    watch.store(-1);
    armed.store(true);
    const std::string doc = RunFsops({"fs.ensureDirWritable", "--path", path, "--username", "nobody"}, o).out;
    armed.store(false);
    while (attempting.load()) {
    }
    const int wd = watch.load();
    const bool went = changed_since_the_swap(wd, shape == 0 ? "" : "leaf");
    // The creation failure also for one level: the entry examined was found
    // replaced before ensure could hold it.
    if (doc == CreationFailureDocument() || (shape == 0 && doc == PathFailureDocument("chown", made, EPERM))) {
      ++refused;
    } else if (doc != SuccessDocument()) {
      unexpected = doc;
    } else if (went) {
      ++went_on[shape];
      // What ensure handed over is what it created, wherever that is now.
      if (OwnerOf(shape == 0 ? spare : spare + "/leaf") != nobody()) {
        left = "hand-over missed, run " + std::to_string(runs);
      }
    }
    changed = OutsideChanged();
    if (wd >= 0) inotify_rm_watch(in, wd);
    if (!reset()) left = "the fixture could not be reset, run " + std::to_string(runs);
    changed_since_the_swap(-1, "");  // what the reset itself reported
    if (!changed.empty() || !unexpected.empty() || !left.empty()) break;
  }
  stop.store(true);
  racer.join();
  close(in);
  const long ms = MillisecondsSince(start);

  EXPECT_EQ(changed, "") << "after run " << runs;
  EXPECT_EQ(unexpected, "") << "after run " << runs;
  EXPECT_EQ(left, "");
  EXPECT_EQ(OutsideChanged(), "");
  const long met = refused + went_on[0] + went_on[1];
  // The stops above make the exchange at each call; the storm's landings
  // are only counted.
  std::printf("created directory swapped for a link, storm: %ld runs, %ld met the swap (%ld refused or not created "
              "there, %ld handed over the moved directory, %ld the level made in it), %ld swaps, %ld ms%s\n",
              runs, met, refused, went_on[0], went_on[1], swaps.load(), ms,
              met == 0 ? "; no run met the swap" : "");
}
#else
TEST_F(Race, TheDirectoryEnsureCreatedSwappedForTheAccountsLink) {
  GTEST_SKIP() << "whether ensure went on after the swap is told by inotify";
}
#endif

}  // namespace
