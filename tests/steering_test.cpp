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
// racer acts on the walk's opening of the directory, and the swap counts as
// met when, in the one queue of events, the new name appeared before the
// directory's owner changed.
struct BigDirectoryRace {
  long runs = 0;
  long met = 0;
  long ms = 0;
  std::string unexpected;  // a document other than success
  std::string changed;     // what changed outside
  std::string missed;      // a met run where the listed directory was not handed over
};

BigDirectoryRace RaceABigDirectory(const std::string& tree, const std::string& secret, long account,
                                   const std::function<std::string()>& grant,
                                   const std::function<std::string()>& outside_changed) {
  BigDirectoryRace race;
  const std::string big = tree + "/big", away = tree + "/big.away";
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(6);
  while (race.runs < 12 && Clock::now() < deadline) {
    ++race.runs;
    struct stat st;
    if (lstat(away.c_str(), &st) == 0) {
      if (unlink(big.c_str()) != 0 || rename(away.c_str(), big.c_str()) != 0) break;
    }
    if (!GiveTo(big, 0)) break;
    int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) break;
    const int tree_watch = inotify_add_watch(in, tree.c_str(), IN_CREATE | IN_ONLYDIR);
    const int big_watch = inotify_add_watch(in, big.c_str(), IN_OPEN | IN_ATTRIB | IN_ONLYDIR);
    if (tree_watch < 0 || big_watch < 0) {
      close(in);
      break;
    }
    std::atomic<bool> done{false};
    bool met = false;
    std::thread racer([&] {
      bool swapped = false, linked = false, decided = false;
      Events ev;
      while (!done.load() && !decided) {
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        ev.len = read(in, ev.buf, sizeof ev.buf);
        for (ev.pos = 0; ev.len > 0 && ev.pos < ev.len && !decided;) {
          const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(ev.buf + ev.pos);
          ev.pos += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
          const bool self = e->wd == big_watch && e->len == 0;
          if (self && (e->mask & IN_OPEN) && !swapped) {
            swapped = rename(big.c_str(), away.c_str()) == 0 && link(secret.c_str(), big.c_str()) == 0;
          } else if (e->wd == tree_watch && (e->mask & IN_CREATE) && std::string(e->name) == "big") {
            linked = true;
          } else if (self && (e->mask & IN_ATTRIB)) {
            met = linked;
            decided = true;
          }
        }
      }
    });
    const std::string doc = grant();
    done.store(true);
    racer.join();
    close(in);
    if (doc != SuccessDocument()) race.unexpected = doc;
    race.changed = outside_changed();
    if (met) {
      ++race.met;
      if (OwnerOf(away) != account) race.missed = "run " + std::to_string(race.runs);
    }
    if (!race.unexpected.empty() || !race.changed.empty() || !race.missed.empty()) break;
  }
  race.ms = MillisecondsSince(start);
  return race;
}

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

void ExpectMetAndNothingOutside(const BigDirectoryRace& race, const char* form) {
  EXPECT_EQ(race.changed, "") << form << ", after run " << race.runs;
  EXPECT_EQ(race.unexpected, "") << form << ", after run " << race.runs;
  EXPECT_EQ(race.missed, "") << form << ": the moved directory kept its owner";
  EXPECT_GT(race.met, 0) << form << ": no run met the swap in " << race.runs << " runs";
  std::printf("big directory moved during its listing (%s): %ld runs, %ld met the swap, %ld ms\n", form,
              race.runs, race.met, race.ms);
}

TEST_F(Race, ABigDirectoryMovedDuringItsListingInProcess) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeTreeWithABigDirectory(tree, nobody_.uid, 20000));
  platform::FileSystem& fs = platform::SystemFileSystem();
  BigDirectoryRace race = RaceABigDirectory(
      tree, secret_, nobody(), [&] { return DocumentOf(GrantWriteAccess(fs, tree, "nobody", true)); },
      [&] { return OutsideChanged(); });
  ExpectMetAndNothingOutside(race, "descriptor form, in process");
  EXPECT_EQ(OutsideChanged(), "");
}

TEST_F(Race, ABigDirectoryMovedDuringItsListingThroughTheBinary) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeTreeWithABigDirectory(tree, nobody_.uid, 20000));
  BigDirectoryRace race = RaceABigDirectory(
      tree, secret_, nobody(),
      [&] { return RunFsops({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree}).out; },
      [&] { return OutsideChanged(); });
  ExpectMetAndNothingOutside(race, "binary");
  EXPECT_EQ(OutsideChanged(), "");
}
#else
TEST_F(Race, ABigDirectoryMovedDuringItsListingInProcess) {
  GTEST_SKIP() << "the racer acts on the walk's opening of the directory, which only inotify reports";
}
TEST_F(Race, ABigDirectoryMovedDuringItsListingThroughTheBinary) {
  GTEST_SKIP() << "the racer acts on the walk's opening of the directory, which only inotify reports";
}
#endif

// A name listed as a directory that is gone, a file or the account's link
// to the outside by the time the walk opens it: the walk examines it as
// what it is then. The account swaps it while the walk works through the
// thousand files listed before it, on the listing's first read (inotify
// tells a directory's reads). Through the binary; each form has to be met.
#if defined(__linux__)
TEST_F(Race, AListedDirectorySwappedBeforeItIsOpened) {
  const std::string tree = home_ + "/t";
  ASSERT_TRUE(MakeDir(tree));
  ASSERT_TRUE(GiveTo(tree, nobody_.uid));
  for (int i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "/a%04d", i);
    ASSERT_TRUE(MakeFile(tree + name));
  }
  const std::string b = tree + "/b", aside = home_ + "/aside";
  const struct {
    const char* what;
    std::function<bool()> replace;  // what stands at b after it moved aside
    std::function<bool(const std::string& out)> met;
  } forms[] = {
      {"gone", [] { return true; },
       [&](const std::string& out) {
         return out == "{\"result\":null,\"error\":{\"Op\":\"lstat\",\"Path\":\"" + b + "\",\"Err\":2},\"success\":false}\n";
       }},
      {"a file", [&] { return bool(MakeFile(b)); }, [&](const std::string&) { return OwnerOf(b) == nobody(); }},
      {"a link to the outside", [&] { return bool(MakeLink(out_, b)); },
       [&](const std::string&) { return OwnerOf(b) == nobody(); }},
  };
  const std::string success = "{\"result\":null,\"error\":null,\"success\":true}\n";
  for (const auto& form : forms) {
    int runs = 0, met = 0;
    while (runs < 100 && met == 0) {
      ++runs;
      // Root's directory b, holding root's file, as the walk lists it.
      for (const std::string& p : {b, aside}) {
        unlink((p + "/x").c_str());
        if (rmdir(p.c_str()) != 0) unlink(p.c_str());
      }
      ASSERT_TRUE(MakeDir(b));
      ASSERT_TRUE(MakeFile(b + "/x"));
      for (int i = 0; i < 1000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/a%04d", i);
        ASSERT_EQ(lchown((tree + name).c_str(), 0, static_cast<gid_t>(-1)), 0);
      }
      const int in = inotify_init1(IN_CLOEXEC);
      ASSERT_GE(in, 0);
      ASSERT_GE(inotify_add_watch(in, tree.c_str(), IN_ACCESS), 0);
      std::atomic<bool> swapped{false};
      std::thread racer([&] {
        char events[4096];
        struct pollfd p = {in, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1 || read(in, events, sizeof events) <= 0) return;
        if (rename(b.c_str(), aside.c_str()) == 0 && form.replace()) swapped.store(true);
      });
      ProcessResult r = RunFsops({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree});
      racer.join();
      close(in);
      ASSERT_TRUE(swapped.load()) << form.what;
      // Met or not (the walk opened the directory first and walked it where
      // it went), a run ends as the form says: a file or a link is handed
      // over as any entry.
      if (form.met(r.out)) {
        ++met;
        if (std::string(form.what) != "gone") {
          EXPECT_EQ(r.out, success) << form.what;
        }
      } else {
        EXPECT_EQ(r.out, success) << form.what;
      }
      ASSERT_EQ(OutsideChanged(), "") << form.what << ", after run " << runs;
    }
    EXPECT_GT(met, 0) << form.what << ": no run met the swap in " << runs << " runs";
    std::printf("listed directory swapped before its open (%s): %d runs, %d met\n", form.what, runs, met);
  }
}
#else
TEST_F(Race, AListedDirectorySwappedBeforeItIsOpened) {
  GTEST_SKIP() << "the racer acts on the walk's reading of the directory, which only inotify reports";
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
// One swap per run: the racer waits for the name to appear. A run met the
// swap when its document is the refusal (one level) or the creation
// failure, or when, watched from the moment of the swap, the moved directory
// or the level made in it changed owner afterwards: ensure went on with what
// it had created.
TEST_F(Race, TheDirectoryEnsureCreatedSwappedForTheAccountsLink) {
  // The link waits under the spare name; after a swap the directory is there.
  const std::string made = home_ + "/new", spare = home_ + "/new.spare";
  ASSERT_TRUE(MakeLinkOwnedBy(out_, spare, nobody_.uid));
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
  auto remove_tree = [](const std::string& d) {
    rmdir((d + "/leaf").c_str());
    rmdir(d.c_str());
  };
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
  const Clock::time_point deadline = start + std::chrono::seconds(5);
  long runs = 0, refused = 0, went_on[2] = {0, 0};
  std::string unexpected, changed, left;
  while (runs < 600 && Clock::now() < deadline) {
    // One level, handed over; two levels, the second created in the first.
    const int shape = static_cast<int>(runs++ % 2);
    const std::string path = shape == 0 ? made : made + "/leaf";
    ProcessOptions o;
    o.umask = 022;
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
    // Back to no directory and the link under the spare name.
    struct stat st;
    if (lstat(made.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      remove_tree(spare);
      rename(made.c_str(), spare.c_str());
    } else {
      remove_tree(made);
    }
    if (lstat(made.c_str(), &st) == 0 || lstat(spare.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
        OwnerOf(spare) != nobody()) {
      left = "the fixture could not be reset, run " + std::to_string(runs);
    }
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
  EXPECT_GT(met, 0) << "no run met the swap in " << runs << " runs";
  std::printf("created directory swapped for a link: %ld runs, %ld met the swap (%ld refused or not created there, "
              "%ld handed over the moved directory, %ld the level made in it), %ld swaps, %ld ms\n",
              runs, met, refused, went_on[0], went_on[1], swaps.load(), ms);
}
#else
TEST_F(Race, TheDirectoryEnsureCreatedSwappedForTheAccountsLink) {
  GTEST_SKIP() << "whether ensure went on after the swap is told by inotify";
}
#endif

}  // namespace
