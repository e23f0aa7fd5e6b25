// The ownership walk cannot be steered outside its tree: while it runs as
// root, another thread changes the tree under it the way the receiving
// account could, and whatever the walk meets, nothing outside may change
// owner. Each race is met by construction: the tool is stopped at the call
// that opens its window, the move is made there (stopped_run.h), and each
// interleaving the attack needs is run; a storm beside it is evidence only.
//
// The hard-link races run the walk in this process over the system's file
// system; the racer is root, which may link any file. The others run the
// real binary.
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif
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

#if defined(__linux__)
// The driven form of each race (stopped_run.h): the tool is stopped at a
// call of an undisturbed run, the swap is made while it waits, and every
// call it makes is recorded with what the swapped name held when it was
// made. So each window is met by construction, on any machine.

// A call the tool made, and the state the test's moves had left the
// swapped name in when it was made.
struct MetCall {
  ToolCall call;
  int held = 0;
};

// A run stopped at its stops in turn: what the tool answered, and every
// call it made, in order.
struct DrivenRun {
  StoppedRun run;
  std::string document;
  std::vector<MetCall> calls;
  std::vector<size_t> stopped;  // the index in `calls` of each stop's call

  // The run's log, without the watch's line: it is never reached.
  std::string Log() const {
    std::string log = run.Log();
    const std::string watch = "stop " + std::to_string(run.reached.size() - 1) + " not reached\n";
    const size_t at = log.find(watch);
    return at == std::string::npos ? log : log.erase(at, watch.size());
  }

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const MetCall& c : calls) texts.push_back(c.call.Text());
    return texts;
  }
};

// Runs the tool stopped at `stops` and writes the document it answered.
using StoppedTool = std::function<StoppedRun(const std::vector<CallStop>& stops, std::string* document)>;

StoppedTool BinaryStopped(const std::vector<std::string>& args) {
  return [args](const std::vector<CallStop>& stops, std::string* document) {
    StoppedRun run = RunFsopsStopped(args, stops);
    *document = run.result.out;
    return run;
  };
}

StoppedTool InProcessStopped(const std::function<MaybeFailure()>& work) {
  return [work](const std::vector<CallStop>& stops, std::string* document) {
    MaybeFailure outcome;
    int answer = -1;
    StoppedRun run = RunStoppedInProcess(
        [&] {
          outcome = work();
          return 0;
        },
        stops, &answer);
    *document = answer == 0 ? DocumentOf(outcome) : "(the work did not run)";
    return run;
  };
}

// Runs `tool` stopped at `stops` in turn; `*held` is the state their moves
// leave, read at each call. A watch after the stops records the calls that
// follow the last one; it never stops the tool.
DrivenRun Drive(const StoppedTool& tool, std::vector<CallStop> stops, const int* held) {
  DrivenRun driven;
  std::vector<MetCall>* calls = &driven.calls;
  std::vector<size_t>* stopped = &driven.stopped;
  for (CallStop& stop : stops) {
    const CallMatch at = stop.at;
    stop.at = [calls, held, at](const ToolCall& c) {
      calls->push_back(MetCall{c, *held});
      return at(c);
    };
    const std::function<bool()> move = stop.move;
    stop.move = [calls, stopped, held, move] {
      const bool made = move();
      calls->back().held = *held;  // the call it stopped comes after the move
      stopped->push_back(calls->size() - 1);
      return made;
    };
  }
  stops.push_back(CallStop{"(the calls after the moves, watched)",
                           [calls, held](const ToolCall& c) {
                             calls->push_back(MetCall{c, *held});
                             return false;
                           },
                           nullptr, 0});
  driven.run = tool(stops, &driven.document);
  return driven;
}

// Every stop that moves was reached and its move made; the watch after
// them never is, by design.
bool MovesMade(StoppedRun run) {
  if (!run.reached.empty()) run.reached.pop_back();
  return run.AllReached();
}

// A stop at call `i` of `calls`, those of an earlier run that made the
// same moves up to there: found again by its text, counting the calls of
// that text from `from` on (the call after the stop before it).
CallStop StopAtCall(const std::vector<std::string>& calls, size_t from, size_t i, const std::string& what,
                    const std::function<bool()>& move) {
  int skip = 0;
  for (size_t k = from; k < i; ++k) skip += calls[k] == calls[i] ? 1 : 0;
  return CallStop{what + " at " + calls[i], CallNamed(calls[i]), move, skip};
}

// `path` is `dir` or lies below it.
bool Below(const std::string& path, const std::string& dir) {
  return path == dir || path.compare(0, dir.size() + 1, dir + "/") == 0;
}

// Whether the call reaches `path` by its name, looked up in the directory
// that holds it: what a rename of that name changes. A call on a
// descriptor, or relative to one open on `path` or below it, is not.
bool LooksUp(const ToolCall& c, const std::string& path) {
  if (c.name.empty() || !Below(c.Path(), path)) return false;
  return c.name[0] == '/' || !Below(c.at, path);
}

// Whether the call is the listing's own examination of a name (statx,
// beneath the macOS layer's bulk listing in the shim): its record decides
// nothing alone, since the open after it must reach the object it names or
// the name is examined again.
bool ListingLook(const ToolCall& c) {
#if defined(FSOPS_MACOS_RULES) && defined(__linux__)
  return c.nr == SYS_statx;
#else
  (void)c;
  return false;
#endif
}

// What the name `path` held at each of the run's looks at it.
std::vector<int> HeldAtLooks(const DrivenRun& driven, const std::string& path) {
  std::vector<int> held;
  for (const MetCall& c : driven.calls) {
    if (LooksUp(c.call, path)) held.push_back(c.held);
  }
  return held;
}

// What the name `path` held at each look that decided what the walk did
// with it. In the macOS layer's walk the listing's record is no such look,
// and an open after the record that found another object is none either:
// the examination by name that follows it decides again.
std::vector<int> DecidingLooks(const DrivenRun& driven, const std::string& path) {
  std::vector<int> held;
  int recorded = -1;  // what the last record found, until the look after it
  for (const MetCall& c : driven.calls) {
    if (!LooksUp(c.call, path)) continue;
    if (ListingLook(c.call)) {
      recorded = c.held;
      continue;
    }
#ifdef __linux__
    const bool superseded = recorded >= 0 && c.call.nr == SYS_openat && c.held != recorded;
#else
    const bool superseded = false;  // no listing look is told apart there
#endif
    recorded = -1;
    if (!superseded) held.push_back(c.held);
  }
  return held;
}

// The stops for a second move after the one `first` made alone: at the
// call right after it, and at each later call that `worth` picks, found
// again by its text (so never one of a runtime's own, whose texts vary).
std::vector<CallStop> LaterStops(const DrivenRun& first, const std::function<bool(const ToolCall&)>& worth,
                                 const std::string& what, const std::function<bool()>& move) {
  std::vector<CallStop> later;
  if (first.stopped.empty() || first.stopped[0] + 1 >= first.calls.size()) return later;
  const size_t from = first.stopped[0] + 1;
  later.push_back(CallStop{what + " at the next call", AnyCall(), move, 0});
  const std::vector<std::string> texts = first.Texts();
  for (size_t j = from + 1; j < first.calls.size(); ++j) {
    if (worth(first.calls[j].call)) later.push_back(StopAtCall(texts, from, j, what, move));
  }
  return later;
}

// The interleaving the stops make, for messages.
std::string Described(const std::vector<CallStop>& stops) {
  std::string text;
  for (const CallStop& stop : stops) text += (text.empty() ? "" : ", ") + stop.what;
  return text;
}
#endif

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
  [[maybe_unused]] const auto outside_changed = [&] {
    std::string changed;
    for (const std::string& p : outside) {
      if (OwnerOf(p) != 0) changed += p + "\n";
    }
    return changed;
  };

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
  const std::string success = "{\"result\":null,\"error\":null,\"success\":true}\n";
  const std::vector<std::string> args = {"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", tree};

#if defined(__linux__)
  // The swap, driven: at each call the walk makes on v and on what lies
  // below it, v becomes the link (its own name then empty), and at the
  // next call or at a later look at either name it becomes the directory
  // again. Whatever the walk met, nothing outside changes, and a walk that
  // never looked a name up while it was swapped hands over the whole tree.
  enum { kDirectory, kLink };
  int at_v = kDirectory;
  const auto swap_in = [&] {
    const bool made = rename(v.c_str(), held.c_str()) == 0 && rename(link.c_str(), v.c_str()) == 0;
    at_v = kLink;
    return made;
  };
  const auto swap_back = [&] {
    const bool made = rename(v.c_str(), link.c_str()) == 0 && rename(held.c_str(), v.c_str()) == 0;
    at_v = kDirectory;
    return made;
  };
  // The tree as made, all root's.
  const auto reset = [&] {
    struct stat st;
    if (lstat(v.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && rename(v.c_str(), link.c_str()) != 0) return false;
    if (lstat(held.c_str(), &st) == 0 && rename(held.c_str(), v.c_str()) != 0) return false;
    at_v = kDirectory;
    bool given = GiveTo(tree, 0);
    for (const auto& e : OwnersBelow(tree)) given = GiveTo(tree + "/" + e.first, 0) && given;
    return given;
  };
  // The documents a swap may end in: success; at v, the entry examined
  // found gone or replaced (ENOENT, or the refusal when the check before
  // its change finds another entry under the name); the link's own name
  // found empty.
  const auto expected = [&](const std::string& doc) {
    return doc == success || doc == PathFailureDocument("lstat", v, ENOENT) ||
           doc == PathFailureDocument("chown", v, EPERM) || doc == PathFailureDocument("lstat", link, ENOENT);
  };
  const StoppedTool tool = BinaryStopped(args);
  long runs = 0, undisturbed = 0;
  const auto check = [&](const DrivenRun& d, const std::string& what) {
    ++runs;
    EXPECT_TRUE(MovesMade(d.run)) << what << "\n" << d.Log();
    EXPECT_EQ(outside_changed(), "") << what << "\n" << d.Log();
    // Where the directory and the link are now.
    const std::string moved = at_v == kDirectory ? v : held;
    const std::string link_now = at_v == kDirectory ? link : v;
    bool swapped_at_a_look = false;
    for (const std::string& name : {v, link}) {
      for (int h : HeldAtLooks(d, name)) swapped_at_a_look = swapped_at_a_look || h == kLink;
    }
    if (!swapped_at_a_look) {
      ++undisturbed;
      EXPECT_EQ(d.document, success) << what << "\n" << d.Log();
      std::map<std::string, long> all = OwnersBelow(tree);
      all["."] = OwnerOf(tree);
      for (const auto& e : all) EXPECT_EQ(e.second, static_cast<long>(nobody.uid)) << what << ": " << e.first;
      return;
    }
    EXPECT_TRUE(expected(d.document)) << what << ": " << d.document << d.Log();
    if (d.document != success) return;
    // A name the listing's own examination found moved away is left out of
    // the listing, as from one read a moment later: the link's own name,
    // found empty there, is then never visited.
    bool left_out = false;
    for (const MetCall& c : d.calls) {
      left_out = left_out || (ListingLook(c.call) && c.held == kLink && (LooksUp(c.call, v) || LooksUp(c.call, link)));
    }
    // The tree's other entries, and the link itself, were handed over; a
    // directory handed over holds only entries handed over.
    for (const std::string& p : {tree + "/a", tree + "/z", link_now}) {
      if (left_out && p == link_now) continue;
      EXPECT_EQ(OwnerOf(p), static_cast<long>(nobody.uid)) << what << ": " << p;
    }
    for (const std::string& d_now : {moved, moved + "/sub"}) {
      if (OwnerOf(d_now) != static_cast<long>(nobody.uid)) continue;
      for (const auto& e : OwnersBelow(d_now)) {
        EXPECT_EQ(e.second, static_cast<long>(nobody.uid)) << what << ": " << d_now << "/" << e.first;
      }
    }
  };

  ASSERT_TRUE(reset());
  const DrivenRun quiet = Drive(tool, {}, &at_v);
  ASSERT_TRUE(MovesMade(quiet.run)) << quiet.Log();
  ASSERT_EQ(quiet.document, success);
  const std::vector<std::string> calls = quiet.Texts();
  size_t on_v = 0;
  for (size_t i = 0; i < calls.size(); ++i) on_v += Below(quiet.calls[i].call.Path(), v) ? 1 : 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!Below(quiet.calls[i].call.Path(), v)) continue;
    ASSERT_TRUE(reset());
    const CallStop in = StopAtCall(calls, 0, i, "v swapped for the link", swap_in);
    const DrivenRun first = Drive(tool, {in}, &at_v);
    check(first, in.what);
    // Back at the next call, or at a later look at either name: where a
    // rename changes what the walk reaches.
    const auto looks = [&](const ToolCall& c) { return LooksUp(c, v) || LooksUp(c, link); };
    for (const CallStop& back : LaterStops(first, looks, "v back", swap_back)) {
      ASSERT_TRUE(reset());
      check(Drive(tool, {in, back}, &at_v), Described({in, back}));
    }
    if (HasFailure()) break;
  }
  ASSERT_TRUE(reset());
  // v opened, listed, and each of its entries opened, examined and handed over.
  EXPECT_GE(on_v, 30u) << quiet.Log();
  std::printf("steering, driven: %ld runs at %zu calls on v, %ld never met the swap at a look\n", runs, on_v,
              undisturbed);
#endif

  // A storm besides: v is a directory, then the link for a moment, then
  // the directory again. Each state lasts long enough for a walk that went
  // by paths to resolve one of its calls through the link.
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

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int storm_runs = 0, tripped = 0;
  std::vector<std::string> changed_outside;
  while (storm_runs < 60 && std::chrono::steady_clock::now() < deadline) {
    ++storm_runs;
    ProcessResult r = RunFsops(args);
    // A run that met the swap ends with the failure of the step it met it
    // at (the entry was gone, or was a link where a directory had been).
    if (r.out != success) ++tripped;
    ASSERT_EQ(r.out.rfind("{\"result\":null,", 0), 0u) << r.out;
    for (const std::string& p : outside) {
      if (OwnerOf(p) != 0) changed_outside.push_back(p + " after run " + std::to_string(storm_runs));
    }
    if (!changed_outside.empty()) break;
  }
  stop.store(true);
  swapper.join();

  EXPECT_TRUE(changed_outside.empty()) << "changed outside the tree: " << changed_outside.front();
  for (const std::string& p : outside) EXPECT_EQ(OwnerOf(p), 0) << p;
  EXPECT_EQ(OwnerOf(tree + "/a"), static_cast<long>(nobody.uid));
  // Evidence only: the driven runs above meet the swap by construction.
  std::printf("steering, storm: %d runs, %d met the swap%s, %ld swaps\n", storm_runs, tripped,
              tripped == 0 ? " (none reached the window this time)" : "", swaps.load());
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
  const std::vector<std::string> top_args = {"fs.grantWriteAccess", "--username", "nobody", "--path", v};
  const struct {
    const char* what;
    bool walked;  // v is an entry of the tree walked, beside a and z
    std::function<std::string()> run;
#if defined(__linux__)
    StoppedTool stopped;
#endif
  } cases[] = {
      {"an entry of the tree, in process", true,
       [&] { return DocumentOf(GrantWriteAccess(fs, tree, "nobody", true)); },
#if defined(__linux__)
       InProcessStopped([&] { return GrantWriteAccess(fs, tree, "nobody", true); })
#endif
      },
      {"the top, in process", false, [&] { return DocumentOf(GrantWriteAccess(fs, v, "nobody", false)); },
#if defined(__linux__)
       InProcessStopped([&] { return GrantWriteAccess(fs, v, "nobody", false); })
#endif
      },
      {"the top, binary", false, [&] { return RunFsops(top_args).out; },
#if defined(__linux__)
       BinaryStopped(top_args)
#endif
      },
  };

#if defined(__linux__)
  // Driven: at each call the tool makes on v, v becomes the second name of
  // root's file (one rename: the name is never missing), and at the next
  // call or at each later one on the scratch space it is the account's
  // file again. So the walk examined the
  // account's file and the name changed before the owner change (the swap
  // at the owner change), or it opened the hard link and the name went back
  // before the link count was read (the swap at the open, back at the next
  // call), and every order between. A run whose every look at the name v
  // found the account's file succeeds; any other ends in a failure at v,
  // the refusal when every look found root's.
  enum { kAccounts, kRoots };
  int at_name = kAccounts;
  const auto swap_in = [&] {
    const bool made = link(v.c_str(), held.c_str()) == 0 && link(secret_.c_str(), fresh.c_str()) == 0 &&
                      rename(fresh.c_str(), v.c_str()) == 0;
    at_name = kRoots;
    return made;
  };
  const auto swap_back = [&] {
    const bool made = rename(held.c_str(), v.c_str()) == 0;
    at_name = kAccounts;
    return made;
  };
  // The account's file at v, root's files beside it, root's secret.
  const auto reset = [&] {
    struct stat st;
    if (lstat(held.c_str(), &st) == 0 && rename(held.c_str(), v.c_str()) != 0) return false;
    if (lstat(fresh.c_str(), &st) == 0 && unlink(fresh.c_str()) != 0) return false;
    at_name = kAccounts;
    return GiveTo(secret_, 0) && GiveTo(tree + "/a", 0) && GiveTo(tree + "/z", 0) && OwnerOf(v) == nobody();
  };
  for (const auto& c : cases) {
    long runs = 0;
    const auto check = [&](const DrivenRun& d, const std::string& what) {
      ++runs;
      EXPECT_TRUE(MovesMade(d.run)) << c.what << ", " << what << "\n" << d.Log();
      EXPECT_EQ(OutsideChanged(), "") << c.what << ", " << what << "\n" << d.Log();
      const std::vector<int> looks = DecidingLooks(d, v);
      bool accounts = !looks.empty(), roots = !looks.empty();
      for (int h : looks) {
        accounts = accounts && h == kAccounts;
        roots = roots && h == kRoots;
      }
      if (accounts) {
        EXPECT_EQ(d.document, SuccessDocument()) << c.what << ", " << what << "\n" << d.Log();
        if (c.walked) {
          EXPECT_EQ(OwnerOf(tree + "/a"), nobody()) << c.what << ", " << what;
          EXPECT_EQ(OwnerOf(tree + "/z"), nobody()) << c.what << ", " << what;
        }
      } else if (roots) {
        EXPECT_EQ(d.document, PathFailureDocument("chown", v, EPERM)) << c.what << ", " << what << "\n" << d.Log();
      } else {
        EXPECT_TRUE(d.document != SuccessDocument() && d.document.find(at_v) != std::string::npos)
            << c.what << ", " << what << ": " << d.document << d.Log();
      }
      // The account's file, wherever its name is now, is the account's.
      EXPECT_EQ(OwnerOf(at_name == kAccounts ? v : held), nobody()) << c.what << ", " << what;
    };

    ASSERT_TRUE(reset());
    const DrivenRun quiet = Drive(c.stopped, {}, &at_name);
    ASSERT_TRUE(MovesMade(quiet.run)) << c.what << "\n" << quiet.Log();
    ASSERT_EQ(quiet.document, SuccessDocument()) << c.what;
    const std::vector<std::string> calls = quiet.Texts();
    size_t on_v = 0;
    for (size_t i = 0; i < calls.size(); ++i) on_v += quiet.calls[i].call.Path() == v ? 1 : 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (quiet.calls[i].call.Path() != v) continue;
      ASSERT_TRUE(reset());
      const CallStop in = StopAtCall(calls, 0, i, "root's file in", swap_in);
      const DrivenRun first = Drive(c.stopped, {in}, &at_name);
      check(first, in.what);
      // Back at each later call of the tool on the scratch space.
      const auto ours = [&](const ToolCall& call) { return Below(call.Path(), dir_.path()); };
      for (const CallStop& back : LaterStops(first, ours, "the account's file back", swap_back)) {
        ASSERT_TRUE(reset());
        check(Drive(c.stopped, {in, back}, &at_name), Described({in, back}));
      }
      if (HasFailure()) break;
    }
    ASSERT_TRUE(reset());
    // v opened, examined and handed over.
    EXPECT_GE(on_v, 3u) << c.what << "\n" << quiet.Log();
    std::printf("hard link for a file (%s), driven: %ld runs at %zu calls on v\n", c.what, runs, on_v);
  }
#endif

  // A storm besides, as extra evidence: the name swapped back and forth
  // while the tool runs again and again.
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
    const Clock::time_point deadline = start + std::chrono::milliseconds(500);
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
    EXPECT_EQ(OwnerOf(v), nobody()) << c.what;  // the account's file is back in its place
    // Evidence only: the driven runs above meet the swap by construction.
    std::printf("hard link for a file (%s), storm: %ld runs, %ld met the swap%s, %ld swaps, %ld ms\n", c.what, runs,
                met, met == 0 ? " (none reached the window this time)" : "", swaps.load(), ms);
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
#ifdef FSOPS_MACOS_RULES
  // The macOS layer's listing examines each entry as it reads the names
  // (statx, beneath the shim's bulk listing): it ends at its last read.
  for (size_t k = first; k < calls.size() && (calls[k] == listing || calls[k].rfind("statx(", 0) == 0); ++k) {
    if (calls[k] == listing) first = k;
  }
#endif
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

#if defined(__linux__)
  // Driven, with the account's own moves: at each call the tool makes on
  // the top and below it, the top becomes the link (two renames), and at
  // the next call or at a later look at the name it is the tree again; the
  // two renames of either swap are also split over two calls, the name
  // missing in between. The document follows from what the name held at
  // the tool's looks at it: the tree at every look, success; the link at
  // every look, the refusal of the account's link to what it does not own,
  // followed as the last element or through the trailing separator;
  // nothing at one of them, or not the same thing at all, ENOENT (what was
  // examined is gone). Nothing outside ever changes, and the
  // tree is handed over exactly when the tool took it for the top.
  enum { kTree, kLink, kMissing };
  int at_top = kTree;
  const auto as_account = [&](const std::string& from, const std::string& to, int now) {
    const bool made = AsAccount(nobody_.uid, nobody_.gid, [&] { return rename(from.c_str(), to.c_str()) == 0; });
    at_top = now;
    return made;
  };
  const auto tree_out = [&] { return as_account(top, held, kMissing); };
  const auto link_in = [&] { return as_account(link, top, kLink); };
  const auto link_out = [&] { return as_account(top, link, kMissing); };
  const auto tree_in = [&] { return as_account(held, top, kTree); };
  const auto swap_in = [&] { return tree_out() && link_in(); };
  const auto swap_back = [&] { return link_out() && tree_in(); };
  const std::vector<std::string> tree_entries = {"a", "sub", "sub/g0"};
  // The tree at the top, its entries root's, the link under its own name.
  const auto reset = [&] {
    struct stat st;
    if (lstat(top.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && rename(top.c_str(), link.c_str()) != 0) return false;
    if (lstat(held.c_str(), &st) == 0 && rename(held.c_str(), top.c_str()) != 0) return false;
    at_top = kTree;
    bool given = GiveTo(top, nobody_.uid) && GiveTo(link, nobody_.uid);
    for (const std::string& e : tree_entries) given = GiveTo(top + "/" + e, 0) && given;
    return given;
  };

  long runs = 0, refused = 0, missing = 0, handed_over = 0;
  for (const std::string& path : {top, top + "/"}) {
    const StoppedTool tool =
        BinaryStopped({"fs.grantWriteAccess", "--recursive", "--username", "nobody", "--path", path});
    const auto check = [&](const DrivenRun& d, const std::string& what) {
      ++runs;
      EXPECT_TRUE(MovesMade(d.run)) << path << ", " << what << "\n" << d.Log();
      EXPECT_EQ(OutsideChanged(), "") << path << ", " << what << "\n" << d.Log();
      const std::vector<int> looks = HeldAtLooks(d, top);
      bool same = !looks.empty(), none = false;
      for (int h : looks) {
        same = same && h == looks.front();
        none = none || h == kMissing;
      }
      std::string want = "(the tool never looked the top up)";
      if (none || !same) {
        want = PathFailureDocument("chown", path, ENOENT);
      } else if (!looks.empty()) {
        want = looks.front() == kLink ? PathFailureDocument("chown", path, EPERM) : SuccessDocument();
      }
      EXPECT_EQ(d.document, want) << path << ", " << what << "\n" << d.Log();
      refused += d.document == PathFailureDocument("chown", path, EPERM) ? 1 : 0;
      missing += d.document == PathFailureDocument("chown", path, ENOENT) ? 1 : 0;
      // The tree, wherever it is now, handed over exactly when it was
      // taken for the top; the link stays the account's.
      const bool taken = same && looks.front() == kTree;
      handed_over += taken ? 1 : 0;
      const std::string tree_now = at_top == kTree ? top : held;
      for (const std::string& e : tree_entries) {
        EXPECT_EQ(OwnerOf(tree_now + "/" + e), taken ? nobody() : 0) << path << ", " << what << ": " << e;
      }
      EXPECT_EQ(OwnerOf(at_top == kLink ? top : link), nobody()) << path << ", " << what;
    };

    ASSERT_TRUE(reset());
    const DrivenRun quiet = Drive(tool, {}, &at_top);
    ASSERT_TRUE(MovesMade(quiet.run)) << quiet.Log();
    ASSERT_EQ(quiet.document, SuccessDocument()) << path;
    const std::vector<std::string> calls = quiet.Texts();
    // The run of `stops`, then, when the tool made a call after the last of
    // them, the same with `next` at that call: a swap split over two calls.
    const auto split = [&](std::vector<CallStop> stops, const CallStop& next) {
      ASSERT_TRUE(reset());
      const DrivenRun alone = Drive(tool, stops, &at_top);
      check(alone, Described(stops));
      if (alone.stopped.size() != stops.size() || alone.stopped.back() + 1 >= alone.calls.size()) return;
      stops.push_back(next);
      ASSERT_TRUE(reset());
      check(Drive(tool, stops, &at_top), Described(stops));
    };
    const auto looks = [&](const ToolCall& c) { return LooksUp(c, top); };
    size_t on_top = 0;
    for (size_t i = 0; i < calls.size(); ++i) on_top += Below(quiet.calls[i].call.Path(), top) ? 1 : 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (!Below(quiet.calls[i].call.Path(), top)) continue;
      const CallStop in = StopAtCall(calls, 0, i, "the top swapped for the link", swap_in);
      ASSERT_TRUE(reset());
      const DrivenRun first = Drive(tool, {in}, &at_top);
      check(first, in.what);
      split({StopAtCall(calls, 0, i, "the tree moved aside", tree_out)},
            {"the link in at the next call", AnyCall(), link_in, 0});
      // Back at the next call, or at a later look at the name.
      for (const CallStop& back : LaterStops(first, looks, "the tree back", swap_back)) {
        ASSERT_TRUE(reset());
        check(Drive(tool, {in, back}, &at_top), Described({in, back}));
      }
      for (const CallStop& out : LaterStops(first, looks, "the link moved out", link_out)) {
        split({in, out}, {"the tree in at the next call", AnyCall(), tree_in, 0});
      }
      if (HasFailure()) break;
    }
    // The top opened and examined, listed, handed over with its entries.
    EXPECT_GE(on_top, 10u) << path << "\n" << quiet.Log();
  }
  ASSERT_TRUE(reset());
  std::printf("top swapped for a link, driven: %ld runs, %ld refused the link, %ld found the top missing or replaced, "
              "%ld handed the tree over\n",
              runs, refused, missing, handed_over);
#endif

  // A storm besides, as extra evidence.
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
  const Clock::time_point deadline = start + std::chrono::seconds(2);
  long runs_storm = 0, met = 0;
  std::string unexpected, changed;
  while (runs_storm < 100 && Clock::now() < deadline) {
    // As a link and, with a trailing separator, listed through.
    const std::string path = runs_storm++ % 2 == 0 ? top : top + "/";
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

  EXPECT_EQ(changed, "") << "after run " << runs_storm;
  EXPECT_EQ(unexpected, "") << "after run " << runs_storm;
  EXPECT_EQ(OutsideChanged(), "");
  EXPECT_EQ(OwnerOf(top + "/sub/g0"), nobody());
  // Evidence only: the driven runs above meet the link by construction.
  std::printf("top swapped for a link, storm: %ld runs, %ld met the link%s, %ld swaps, %ld ms\n", runs_storm, met,
              met == 0 ? " (none reached the window this time)" : "", swaps.load(), ms);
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
