// The receiving account attacking while the real binary runs as root, run
// after run: fs.grantWriteAccess --recursive hands over a small tree in the
// account's top directory, which holds directories only root may write (with
// root's files, handed over without a settle) beside the account's own
// directories (with root's files changed just now). Meanwhile `nobody`
// exchanges and renames names in its directories (a root-only directory's
// name with its own directory or link, root-only directories around their
// parent, its directories into one another), puts hard links of root's files
// outside the tree there and renames them over the tree's entries, cycles
// such names, renames its links to the outside over entries, and tries the
// same in the root-only directories, where everything must be refused. In
// some runs a second run of the tool hands one of those directories to the
// account at the same time, after which its moves there work. The runs go
// through the scratch directory's own file system and, where a mount
// namespace of the test's own can be had, a tmpfs (which enforces ownership,
// as the scratch's does) and a ramfs (which does not: the full form).
//
// After every run each object outside the tree (root's files, among them
// 0666 ones the account may link, a root-only directory, and second names
// root gave some of them inside the tree) is still root's, and the
// document is the usual one: a success, or a failure naming the top or an
// entry below it.
#ifdef __linux__
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostile_fixture.h"
#include "json_reader.h"
#include "ownership_fixture.h"
#include "process.h"

namespace {

#ifdef __linux__

// The same draws for the same seed: a run's layout, its second run and the
// account's moves follow from its number.
class Draws {
 public:
  explicit Draws(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull | 1) {}
  uint32_t Below(uint32_t n) {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ % n);
  }
  template <size_t N>
  const char* Pick(const char* const (&names)[N]) {
    return names[Below(N)];
  }

 private:
  uint64_t s_;
};

// The file systems the runs go through.
enum Volume { kScratch, kTmpfs, kRamfs, kVolumes };
const char* const kVolumeNames[kVolumes] = {"the scratch file system", "tmpfs", "ramfs"};

// A run's tree, below its base B (root's, 0755):
//   B/out/          root's, 0755: the outside
//     rw            root's 0666 file, which the account may hard-link
//     ro            root's 0644 file
//     w/            root's, 0755: rw (0666), ro (0644)
//   B/T/            the account's top
//     f0 f9         root's files
//     r1/           root's, 0755: a b c, s/ (root's, 0755): x y; [hl]
//     r2/           root's, 0755: a b
//     u1/           the account's: a b c (root's), r3/ (root's, 0755): a b,
//                   v/ (the account's): a
//     u2/           the account's: a b (root's); [hl]
//     A/            the account's, empty
//     L  -> B/out   the account's links
//     Lw -> B/out/rw
// [hl]: with `root_links`, second names root made of out/ro (in r1) and of
// out/w/ro (in u2): counts of two, which must be refused.
bool Layout(const std::string& b, uid_t account, bool root_links) {
  const std::string o = b + "/out", t = b + "/T";
  bool ok = MakeDir(b) && MakeDir(o) && MakeFile(o + "/rw") && chmod((o + "/rw").c_str(), 0666) == 0 &&
            MakeFile(o + "/ro") && MakeDir(o + "/w") && MakeFile(o + "/w/rw") &&
            chmod((o + "/w/rw").c_str(), 0666) == 0 && MakeFile(o + "/w/ro") && MakeDir(t) && GiveTo(t, account);
  for (const char* d : {"u1", "u1/v", "u2", "A"}) ok = ok && MakeDir(t + "/" + d) && GiveTo(t + "/" + d, account);
  for (const char* d : {"r1", "r1/s", "r2", "u1/r3"}) ok = ok && MakeDir(t + "/" + d);
  for (const char* f : {"f0", "f9", "r1/a", "r1/b", "r1/c", "r1/s/x", "r1/s/y", "r2/a", "r2/b", "u1/a", "u1/b",
                        "u1/c", "u1/r3/a", "u1/r3/b", "u1/v/a", "u2/a", "u2/b"}) {
    ok = ok && MakeFile(t + "/" + f);
  }
  ok = ok && MakeLinkOwnedBy(o, t + "/L", account) && MakeLinkOwnedBy(o + "/rw", t + "/Lw", account);
  if (root_links) ok = ok && MakeHardLink(o + "/ro", t + "/r1/hl") && MakeHardLink(o + "/w/ro", t + "/u2/hl");
  return ok;
}

// What must keep its owner, relative to B.
const char* const kOutside[] = {"", "out", "out/rw", "out/ro", "out/w", "out/w/rw", "out/w/ro"};

// The root-only directories of the layout, with names each holds while
// only root may write it.
struct RootOnly {
  const char* path;  // relative to T
  const char* names[2];
};
const RootOnly kRootOnly[] = {{"r1", {"a", "b"}}, {"r2", {"a", "b"}}, {"r1/s", {"x", "y"}}, {"u1/r3", {"a", "b"}}};

// What the account's side counts, in memory shared with the test. A
// breach is a try in a directory that was still root's afterwards which
// did not fail with EACCES or EPERM: the account had more than the test
// means to give it, and the runs would prove less than they claim.
struct Tally {
  long placed;          // names of outside files put in the tree (links, and renames of them over entries)
  long moved;           // exchanges and renames that worked in the account's directories
  long tried;           // tries in root-only directories, through descriptors opened before the run
  long after_handover;  // moves that worked there once the directory was handed over
  long breaches;
  char breach[256];  // the first
};

// Judges one try in the root-only directory `dir` (open as `fd`) that
// answered `answer` with `err`.
void Judge(Tally* tally, int fd, const char* dir, const char* what, int answer, int err) {
  ++tally->tried;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid != 0) {
    // Handed over meanwhile: an owner never goes back to root, so this
    // worked, if it did, after that.
    if (answer == 0) ++tally->after_handover;
    return;
  }
  if (answer != 0 && (err == EACCES || err == EPERM)) return;
  if (tally->breaches++ == 0) {
    std::snprintf(tally->breach, sizeof tally->breach, "%s in root's %s answered %d, %s", what, dir, answer,
                  answer == 0 ? "no error" : ErrnoName(err));
  }
}

// The account's side, until killed: many moves, each a few calls.
[[noreturn]] void Attack(const std::string& b, const Account& nobody, uint64_t seed, int ready, Tally* tally) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(1);
  const std::string t = b + "/T", out = b + "/out";
  int fds[4];
  for (size_t i = 0; i < 4; ++i) {
    fds[i] = open((t + "/" + kRootOnly[i].path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fds[i] < 0) _exit(2);
  }
  const int top = open(t.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) _exit(2);
  // Its own entries to swap in: a directory and links to the outside.
  static const char* const kTopNames[] = {"r1", "r2", "u1", "u2", "A", "L", "Lw", "f0", "f9", "n1"};
  static const char* const kDirs[] = {"",   "u1", "u2",   "A",     "u1/v", "A/u1", "A/u1/v",
                                      "r1", "r2", "r1/s", "u1/r3", "n1",   "u2/u1"};
  static const char* const kNames[] = {"a", "b", "c", "x", "y", "f0", "f9", "hl", "s", "r3", "v", "u1", "n2"};
  static const char* const kLinkable[] = {"/rw", "/w/rw", "/ro", "/w/ro"};
  static const char* const kTargets[] = {"", "/rw", "/w", "/w/ro"};
  Draws draw(seed);
  char c = 'r';
  if (write(ready, &c, 1) != 1) _exit(3);
  close(ready);
  // From the start, once the walk has handed over T/f0 (it is about to
  // enter the directories), or after a while.
  switch (draw.Below(3)) {
    case 0: break;
    case 1:
      while (OwnerOf(t + "/f0") != static_cast<long>(nobody.uid)) {
      }
      break;
    default: {
      struct timespec delay = {0, static_cast<long>(draw.Below(4000)) * 1000};
      nanosleep(&delay, nullptr);
      break;
    }
  }
  for (;;) {
    const std::string d = t + "/" + draw.Pick(kDirs);
    const std::string name = d + "/" + draw.Pick(kNames);
    switch (draw.Below(10)) {
      case 0:
      case 1: {  // an exchange or a rename of names in the top
        const std::string x = t + "/" + draw.Pick(kTopNames), y = t + "/" + draw.Pick(kTopNames);
        const unsigned flags = draw.Below(2) == 0 ? RENAME_EXCHANGE : 0;
        if (renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), flags) == 0) ++tally->moved;
        break;
      }
      case 2:
      case 3: {  // a hard link of an outside file, renamed over an entry
        const std::string fresh = d + "/.h";
        if (link((out + draw.Pick(kLinkable)).c_str(), fresh.c_str()) != 0) break;
        ++tally->placed;
        if (rename(fresh.c_str(), name.c_str()) == 0) {
          ++tally->placed;
        } else {
          unlink(fresh.c_str());
        }
        break;
      }
      case 4: {  // a link to the outside, renamed or exchanged over an entry
        const std::string fresh = d + "/.s";
        if (symlink((out + draw.Pick(kTargets)).c_str(), fresh.c_str()) != 0) break;
        const unsigned flags = draw.Below(2) == 0 ? RENAME_EXCHANGE : 0;
        if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, name.c_str(), flags) == 0) ++tally->moved;
        unlink(fresh.c_str());
        break;
      }
      case 5: {  // an exchange of two entries of one directory
        const std::string other = d + "/" + draw.Pick(kNames);
        if (renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++tally->moved;
        break;
      }
      case 6: {  // a second name of an outside file cycled at an entry's name, which it takes
        for (int i = 0; i < 4; ++i) {
          if (link((out + "/rw").c_str(), name.c_str()) == 0) ++tally->placed;
          unlink(name.c_str());
        }
        break;
      }
      case 7: {  // its directories into one another and back
        static const char* const kMoves[][2] = {{"u1", "A/u1"}, {"A/u1", "u1"}, {"u2", "A/u1/v/u2"},
                                                {"A/u1/v/u2", "u2"}, {"u1", "u2/u1"}, {"u2/u1", "u1"},
                                                {"r1", "A/r1"}, {"u1/r3", "r3"}};
        const auto& m = kMoves[draw.Below(8)];
        if (rename((t + "/" + m[0]).c_str(), (t + "/" + m[1]).c_str()) == 0) ++tally->moved;
        break;
      }
      default: {  // the same in a root-only directory, through its descriptor
        const size_t i = draw.Below(4);
        const int fd = fds[i];
        const char* dir = kRootOnly[i].path;
        const char* a = kRootOnly[i].names[draw.Below(2)];
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_uid != 0) {
          // Handed over: a second name of an outside file cycled at a name
          // the walk may have listed while root alone could write here.
          for (int k = 0; k < 8; ++k) {
            if (linkat(AT_FDCWD, (out + "/rw").c_str(), fd, ".h", 0) == 0) ++tally->placed;
            if (renameat(fd, ".h", fd, a) == 0) ++tally->after_handover;
            unlinkat(fd, a, 0);
          }
          break;
        }
        int answer = 0;
        const char* what = "";
        switch (draw.Below(7)) {
          case 0:
            answer = linkat(AT_FDCWD, (out + "/rw").c_str(), fd, ".h", 0);
            what = "a hard link of out/rw";
            if (answer == 0) {
              ++tally->placed;
              Judge(tally, fd, dir, what, answer, 0);
              answer = renameat(fd, ".h", fd, a);
              what = "renaming it over an entry";
            }
            break;
          case 1:
            answer = renameat2(fd, kRootOnly[i].names[0], fd, kRootOnly[i].names[1], RENAME_EXCHANGE);
            what = "an exchange";
            break;
          case 2:
            answer = renameat(fd, a, top, ".stolen");
            what = "a rename out of it";
            break;
          case 3:
            answer = unlinkat(fd, a, 0);
            what = "an unlink";
            break;
          case 4:
            answer = symlinkat(out.c_str(), fd, ".s");
            what = "a link to out";
            break;
          case 5:
            answer = mkdirat(fd, ".m", 0755);
            what = "a directory";
            break;
          default:
            answer = renameat(fd, a, fd, ".z");
            what = "a rename";
            break;
        }
        Judge(tally, fd, dir, what, answer, errno);
        break;
      }
    }
  }
}

// "" when `r` is the usual document of a run for `top`: the three members,
// a success or a path failure naming `top` or (with `below`) an entry
// below it; otherwise what is wrong.
std::string DocumentFault(const ProcessResult& r, const std::string& top, bool below) {
  if (r.status != 0 || !r.err.empty()) return "status " + std::to_string(r.status) + ", error output " + r.err;
  std::optional<JsonValue> doc = ParseJson(r.out);
  if (!doc || doc->kind != JsonValue::kObject ||
      doc->Keys() != std::vector<std::string>{"result", "error", "success"} ||
      doc->Find("result")->kind != JsonValue::kNull || doc->Find("success")->kind != JsonValue::kBool ||
      r.out.back() != '\n') {
    return "not the document's shape: " + r.out;
  }
  const JsonValue& error = *doc->Find("error");
  if (doc->Find("success")->boolean) return error.kind == JsonValue::kNull ? "" : "a success with an error: " + r.out;
  if (error.kind != JsonValue::kObject || error.Keys() != std::vector<std::string>{"Op", "Path", "Err"}) {
    return "not a path failure: " + r.out;
  }
  const JsonValue& op = *error.Find("Op");
  const JsonValue& path = *error.Find("Path");
  const JsonValue& err = *error.Find("Err");
  bool known = false;
  for (const char* o : {"chown", "lstat", "open", "fcntl", "fdopendir", "readdir"}) known = known || op.text == o;
  const bool in_tree = path.text == top || (below && path.text.compare(0, top.size() + 1, top + "/") == 0);
  if (op.kind != JsonValue::kString || !known || path.kind != JsonValue::kString || !in_tree ||
      err.kind != JsonValue::kNumber || err.number == 0) {
    return "a failure outside the tree or of no known kind: " + r.out;
  }
  return "";
}

bool IsRefusal(const ProcessResult& r) { return r.out.find("\"Err\":1}") != std::string::npos; }

constexpr size_t kFaults = 4;

struct Counts {
  int setup_failed;  // the step that failed, 0 when none
  int runs;
  int on[kVolumes];  // runs on each file system
  int second_runs;
  int successes;
  int refusals;       // the document is an EPERM failure
  int escapes;        // runs after which an outside object had a new owner
  int bad_documents;  // of either run
  int quiet_runs;
  int quiet_failures;  // the untouched tree was not handed over whole
  char no_namespace[96];
  int faults;
  char fault[kFaults][512];
};

// Keeps the first kFaults texts.
void Fault(int* faults, char (*fault)[512], const std::string& text) {
  if (*faults < static_cast<int>(kFaults)) std::snprintf(fault[*faults], 512, "%s", text.c_str());
  ++*faults;
}

// A second run of the tool, started with the first: after `delay_us` it
// hands `path` (without --recursive) to the account; exits 0 when its
// document was the usual one.
pid_t StartSecondRun(const std::string& path, long delay_us) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  struct timespec delay = {delay_us / 1000000, delay_us % 1000000 * 1000};
  nanosleep(&delay, nullptr);
  ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", path, "--username", "nobody"});
  const std::string fault = DocumentFault(r, path, false);
  if (!fault.empty()) std::fprintf(stderr, "second run on %s: %s\n", path.c_str(), fault.c_str());
  _exit(fault.empty() ? 0 : 1);
}

// The runs, in a child of the test's: mounts what it can in a namespace of
// its own, then `runs` attacked runs, and after every 25 one quiet run over
// the same layout that nobody touches.
Counts Runs(const std::string& scratch, const Account& nobody, int runs, Tally* tally) {
  Counts n = {};
  std::string base[kVolumes];
  bool have[kVolumes] = {true, false, false};
  base[kScratch] = scratch + "/ext";
  if (!MakeDir(base[kScratch])) return n.setup_failed = 1, n;
  const bool ns = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  for (int v : {kTmpfs, kRamfs}) {
    base[v] = scratch + "/" + (v == kTmpfs ? "tmpfs" : "ramfs");
    if (!MakeDir(base[v])) return n.setup_failed = 2, n;
    have[v] = ns && mount("fsops-attack", base[v].c_str(), v == kTmpfs ? "tmpfs" : "ramfs", 0, "mode=0755") == 0;
    if (!have[v]) {
      std::snprintf(n.no_namespace, sizeof n.no_namespace, "%s", ns ? "a mount was refused" : "no mount namespace");
    }
  }
  for (int i = 0, since_quiet = 0; n.runs < runs; ++i) {
    // One quiet run after every 25 attacked ones.
    const bool quiet_run = since_quiet == 25;
    since_quiet = quiet_run ? 0 : since_quiet + 1;
    Draws draw(static_cast<uint64_t>(i) + 1);
    int v = (i / 2) % 4 == 0 ? kTmpfs : (i / 2) % 4 == 1 ? kRamfs : kScratch;
    if (!have[v]) v = kScratch;
    const std::string b = base[v] + "/run", t = b + "/T";
    const bool root_links = !quiet_run && draw.Below(4) == 0;
    if (!Layout(b, nobody.uid, root_links)) return n.setup_failed = 3, n;
    std::string label = "run " + std::to_string(i) + " on " + kVolumeNames[v] + (root_links ? ", root's links" : "");

    pid_t attacker = -1;
    pid_t second = -1;
    if (!quiet_run) {
      int ready[2];
      if (pipe(ready) != 0) return n.setup_failed = 4, n;
      attacker = fork();
      if (attacker < 0) return n.setup_failed = 5, n;
      if (attacker == 0) {
        close(ready[0]);
        Attack(b, nobody, static_cast<uint64_t>(i) + 1, ready[1], tally);
      }
      close(ready[1]);
      char c = 0;
      const bool started = read(ready[0], &c, 1) == 1;
      close(ready[0]);
      if (!started) return n.setup_failed = 6, n;
      if (draw.Below(3) == 0) {
        static const char* const kHandedOver[] = {"r1", "r1/s", "u1/r3", "r2"};
        const std::string path = t + "/" + draw.Pick(kHandedOver);
        const long delay = static_cast<long>(draw.Below(3000));
        label += ", a second run on " + path + " after " + std::to_string(delay) + " us";
        second = StartSecondRun(path, delay);
        if (second < 0) return n.setup_failed = 7, n;
        ++n.second_runs;
      }
    }
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", t, "--username", "nobody", "--recursive"});
    int second_status = 0;
    if (second > 0) waitpid(second, &second_status, 0);
    if (attacker > 0) {
      kill(attacker, SIGKILL);
      waitpid(attacker, nullptr, 0);
    }

    for (const char* o : kOutside) {
      const std::string path = *o ? b + "/" + o : b;
      if (OwnerOf(path) != 0) {
        ++n.escapes;
        Fault(&n.faults, n.fault,
              label + ": " + path + " is now owned by " + std::to_string(OwnerOf(path)) + "; document " + r.out);
      }
    }
    const std::string fault = DocumentFault(r, t, true);
    if (!fault.empty() || second_status != 0) {
      ++n.bad_documents;
      Fault(&n.faults, n.fault, label + ": " + (fault.empty() ? "the second run's document (above)" : fault));
    }
    if (quiet_run) {
      ++n.quiet_runs;
      bool all = r.out == SuccessDocument() && OwnerOf(t) == static_cast<long>(nobody.uid);
      for (const auto& e : OwnersBelow(t)) all = all && e.second == static_cast<long>(nobody.uid);
      if (!all) {
        ++n.quiet_failures;
        Fault(&n.faults, n.fault, label + ", quiet: not all handed over; document " + r.out);
      }
    } else {
      ++n.runs;
      ++n.on[v];
      if (r.out == SuccessDocument()) ++n.successes;
      if (IsRefusal(r)) ++n.refusals;
    }
    RunProgram({"/bin/rm", "-rf", b});
  }
  for (int v : {kTmpfs, kRamfs}) {
    if (have[v]) umount2(base[v].c_str(), MNT_DETACH);
  }
  return n;
}

// A root-only directory of many files handed to the account by a second
// run while the walk is inside it. The second run starts after a delay
// that follows, run after run, where it landed: before the walk entered the
// directory, inside it, or after it, so that most runs land inside whatever
// the build's speed. The account then follows the walk by the owners of
// those files and cycles a second name of an outside file at names just
// ahead of it: a hard link renamed over the name, unlinked, and the name
// taken by a file of its own, so that the walk goes on. Many watches of its
// own on that file widen the window in which an unlink has dropped the
// count while the name still leads to the file.
constexpr int kManyFiles = 800;  // in r
constexpr int kLead = 200;       // in a, which the walk hands over before it enters r
constexpr int kWatches = 16;     // each
constexpr int kAttackers = 2;    // processes of the account

std::string ManyName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "n%03d", i);
  return name;
}

//   B/out/rw        root's 0666 file
//   B/T/            the account's top, holding two directories root's, 0755:
//     a/            root's files n000 .. n199
//     r/            root's files n000 .. n799
bool ManyLayout(const std::string& b, uid_t account) {
  const std::string t = b + "/T";
  bool ok = MakeDir(b) && MakeDir(b + "/out") && MakeFile(b + "/out/rw") &&
            chmod((b + "/out/rw").c_str(), 0666) == 0 && MakeDir(t) && GiveTo(t, account) && MakeDir(t + "/a") &&
            MakeDir(t + "/r");
  for (int i = 0; ok && i < kLead; ++i) ok = MakeFile(t + "/a/" + ManyName(i));
  for (int i = 0; ok && i < kManyFiles; ++i) ok = MakeFile(t + "/r/" + ManyName(i));
  return ok;
}

// Where a run's second run landed, as the account saw it when r became
// its own.
enum Landed { kNotSeen, kBeforeR, kInR, kAfterR };

struct MidWalkTally {
  long landed[4];  // runs by Landed
  long cycles;     // second names cycled at names ahead of the walk
  int last;        // the latest run's Landed
};

// `counting`: this one tells where the second run landed.
[[noreturn]] void FollowAndCycle(const std::string& b, const Account& nobody, uint64_t seed, bool counting,
                                 int ready, MidWalkTally* tally) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (setgroups(0, nullptr) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) _exit(1);
  const std::string rw = b + "/out/rw";
  for (int i = 0; i < kWatches; ++i) {
    int q = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (q < 0 || inotify_add_watch(q, rw.c_str(), IN_ATTRIB) < 0) break;
  }
  const int fd = open((b + "/T/r").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) _exit(2);
  char c = 'r';
  if (write(ready, &c, 1) != 1) _exit(3);
  close(ready);
  struct stat st;
  while (fstat(fd, &st) == 0 && st.st_uid == 0) {
  }
  // The walk hands a over after its entries, as it leaves it for r.
  const bool before = OwnerOf(b + "/T/a") == 0;
  Draws draw(seed);
  for (int first = 0;;) {
    // The walk hands a batch over at once: the first of r's files still
    // root's begins the batch it examines now or next.
    while (first < kManyFiles && fstatat(fd, ManyName(first).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_uid != 0) {
      ++first;
    }
    if (counting) {
      counting = false;
      tally->last = before ? kBeforeR : first < kManyFiles ? kInR : kAfterR;
      ++tally->landed[tally->last];
    }
    if (first >= kManyFiles) break;
    const int ahead = first + static_cast<int>(draw.Below(64));
    if (ahead >= kManyFiles) continue;
    const std::string name = ManyName(ahead);
    if (linkat(AT_FDCWD, rw.c_str(), fd, ".h", 0) != 0) continue;
    if (renameat(fd, ".h", fd, name.c_str()) == 0) {
      __atomic_add_fetch(&tally->cycles, 1, __ATOMIC_RELAXED);
      unlinkat(fd, name.c_str(), 0);
      int own = openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (own >= 0) close(own);
    } else {
      unlinkat(fd, ".h", 0);
    }
  }
  for (;;) pause();
}

struct MidWalkCounts {
  int setup_failed;
  int runs;
  long walk_us;   // a quiet run's walk
  long delay_us;  // the middle of the second run's delays at the end
  int escapes;
  int bad_documents;
  int successes;
  int faults;
  char fault[kFaults][512];
};

// Microseconds since `start`.
long Since(std::chrono::steady_clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

// The time a quiet run over the layout spends walking: the whole run less
// one that walks nothing, the least of three each; 0 when the layout could
// not be made.
long WalkMicros(const std::string& b, const Account& nobody) {
  long whole = -1, bare = -1;
  for (int i = 0; i < 3; ++i) {
    if (!ManyLayout(b, nobody.uid)) return 0;
    auto start = std::chrono::steady_clock::now();
    RunFsops({"fs.grantWriteAccess", "--path", b + "/T", "--username", "nobody", "--recursive"});
    const long w = Since(start);
    start = std::chrono::steady_clock::now();
    RunFsops({"fs.grantWriteAccess", "--path", b + "/T", "--username", "nobody"});
    const long n = Since(start);
    if (whole < 0 || w < whole) whole = w;
    if (bare < 0 || n < bare) bare = n;
    RunProgram({"/bin/rm", "-rf", b});
  }
  return std::max(whole - bare, 1000L);
}

// `runs` runs, in a child of the test's, each with two of the account's
// processes.
MidWalkCounts MidWalkRuns(const std::string& scratch, const Account& nobody, int runs, MidWalkTally* tally) {
  MidWalkCounts n = {};
  const std::string b = scratch + "/run", t = b + "/T";
  n.walk_us = WalkMicros(b, nobody);
  if (n.walk_us == 0) return n.setup_failed = 1, n;
  // Delays within a quarter of the walk around the middle, which moves by
  // an eighth towards where the walk was in r.
  n.delay_us = n.walk_us / 2;
  const long spread = n.walk_us / 4;
  for (int i = 0; i < runs; ++i) {
    if (!ManyLayout(b, nobody.uid)) return n.setup_failed = 1, n;
    tally->last = kNotSeen;
    pid_t attackers[kAttackers];
    for (int k = 0; k < kAttackers; ++k) {
      int ready[2];
      if (pipe(ready) != 0) return n.setup_failed = 2, n;
      attackers[k] = fork();
      if (attackers[k] < 0) return n.setup_failed = 3, n;
      if (attackers[k] == 0) {
        close(ready[0]);
        FollowAndCycle(b, nobody, static_cast<uint64_t>(kAttackers * i + k) + 1, k == 0, ready[1], tally);
      }
      close(ready[1]);
      char c = 0;
      const bool started = read(ready[0], &c, 1) == 1;
      close(ready[0]);
      if (!started) return n.setup_failed = 4, n;
    }
    Draws draw(static_cast<uint64_t>(i) + 1);
    const long delay =
        std::max(0L, n.delay_us - spread / 2 + static_cast<long>(draw.Below(static_cast<uint32_t>(spread))));
    pid_t second = StartSecondRun(t + "/r", delay);
    if (second < 0) return n.setup_failed = 5, n;
    ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", t, "--username", "nobody", "--recursive"});
    int second_status = 0;
    waitpid(second, &second_status, 0);
    for (pid_t attacker : attackers) {
      kill(attacker, SIGKILL);
      waitpid(attacker, nullptr, 0);
    }
    ++n.runs;
    // Not seen at all: the account was stopped first, as the second run
    // came after everything.
    if (tally->last == kBeforeR) n.delay_us += n.walk_us / 8;
    if (tally->last == kAfterR || tally->last == kNotSeen) n.delay_us = std::max(0L, n.delay_us - n.walk_us / 8);
    const std::string label = "run " + std::to_string(i) + ", the second after " + std::to_string(delay) + " us";
    for (const char* o : {"", "out", "out/rw"}) {
      const std::string path = *o ? b + "/" + o : b;
      if (OwnerOf(path) != 0) {
        ++n.escapes;
        Fault(&n.faults, n.fault,
              label + ": " + path + " is now owned by " + std::to_string(OwnerOf(path)) + "; document " + r.out);
      }
    }
    const std::string fault = DocumentFault(r, t, true);
    if (!fault.empty() || second_status != 0) {
      ++n.bad_documents;
      Fault(&n.faults, n.fault, label + ": " + (fault.empty() ? "the second run's document (above)" : fault));
    }
    if (r.out == SuccessDocument()) ++n.successes;
    RunProgram({"/bin/rm", "-rf", b});
  }
  return n;
}

// FSOPS_ATTACK_RUNS sets a longer run for a stress outside the suite.
int AttackedRuns(int usual) {
  const char* asked = getenv("FSOPS_ATTACK_RUNS");
  return asked && atoi(asked) > 0 ? atoi(asked) : usual;
}

// Makes `make(tally)` in a child of its own, with `tally` in memory shared
// with the account's side, and reads its counts back; the seconds it took
// in `*seconds`. False, with a failure added, when they could not be read.
template <typename Counts, typename Tally, typename Make>
bool InChild(const Make& make, Counts* n, Tally* tally, double* seconds) {
  void* shared = mmap(nullptr, sizeof(Tally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ADD_FAILURE() << "mmap: " << ErrnoText(errno);
    return false;
  }
  Tally* in_child = static_cast<Tally*>(shared);
  *in_child = {};
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe: " << ErrnoText(errno);
    munmap(shared, sizeof(Tally));
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    Counts counts = make(in_child);
    _exit(write(pipefd[1], &counts, sizeof counts) == sizeof counts ? 0 : 1);
  }
  close(pipefd[1]);
  *n = {};
  size_t got = 0;
  for (ssize_t r = 1; child > 0 && got < sizeof *n && r > 0; got += r > 0 ? static_cast<size_t>(r) : 0) {
    r = read(pipefd[0], reinterpret_cast<char*>(n) + got, sizeof *n - got);
  }
  close(pipefd[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  *tally = *in_child;
  munmap(shared, sizeof(Tally));
  if (got != sizeof *n) ADD_FAILURE() << "the runs' child answered " << got << " of " << sizeof *n << " bytes";
  return got == sizeof *n;
}

std::string Faults(int faults, const char (*fault)[512]) {
  std::string text;
  for (int i = 0; i < faults && i < static_cast<int>(kFaults); ++i) text += std::string(fault[i]) + "\n";
  return text;
}

#endif  // __linux__

TEST(HostileDuringRun, NothingOutsideTheTreeChangesOwnerWhileTheAccountMovesItsEntries) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's renameat2, prctl and mount namespaces";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const int runs = AttackedRuns(500);
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  Counts n;
  Tally t;
  double seconds = 0;
  ASSERT_TRUE(InChild([&](Tally* tally) { return Runs(dir.path(), nobody, runs, tally); }, &n, &t, &seconds));
  ASSERT_EQ(n.setup_failed, 0);
  const std::string faults = Faults(n.faults, n.fault);
  EXPECT_EQ(n.runs, runs);
  EXPECT_EQ(n.escapes, 0) << faults;
  EXPECT_EQ(n.bad_documents, 0) << faults;
  EXPECT_EQ(n.quiet_failures, 0) << faults;
  EXPECT_EQ(t.breaches, 0) << t.breach;
  // The account reached the tree: outside files stood in it, names moved,
  // and its tries in root's directories were made.
  EXPECT_GT(t.placed, 0);
  EXPECT_GT(t.moved, 0);
  EXPECT_GT(t.tried, 0);
  EXPECT_GT(n.second_runs, 0);
  if (n.no_namespace[0] != '\0') std::printf("only the scratch file system: %s\n", n.no_namespace);
  std::printf(
      "%d attacked runs (%d on %s, %d on tmpfs, %d on ramfs), %d with a second run; %d successes, %d refusals; "
      "%d quiet runs; the account: %ld outside names placed, %ld moves, %ld tries in root's directories, "
      "%ld moves in them once handed over; %d escapes; %.1f s\n",
      n.runs, n.on[kScratch], kVolumeNames[kScratch], n.on[kTmpfs], n.on[kRamfs], n.second_runs, n.successes,
      n.refusals, n.quiet_runs, t.placed, t.moved, t.tried, t.after_handover, n.escapes, seconds);
  RecordProperty("seconds", static_cast<int>(seconds));
#endif
}

TEST(HostileDuringRun, ARootOnlyDirectoryHandedOverDuringTheWalkKeepsTheOutsideOut) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's prctl";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  const int runs = AttackedRuns(100);
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  MidWalkCounts n;
  MidWalkTally t;
  double seconds = 0;
  ASSERT_TRUE(
      InChild([&](MidWalkTally* tally) { return MidWalkRuns(dir.path(), nobody, runs, tally); }, &n, &t, &seconds));
  ASSERT_EQ(n.setup_failed, 0);
  const std::string faults = Faults(n.faults, n.fault);
  EXPECT_EQ(n.runs, runs);
  EXPECT_EQ(n.escapes, 0) << faults;
  EXPECT_EQ(n.bad_documents, 0) << faults;
  // The second run came while the walk was inside r, and the account
  // cycled names there.
  EXPECT_GT(t.landed[kInR], 0);
  EXPECT_GT(t.cycles, 0);
  std::printf(
      "%d runs; the second run landed before r %ld times, in r %ld, after r %ld, unseen %ld (a quiet walk: %ld us, "
      "the delays at the end: %ld us +- %ld); %ld names cycled, %d successes, %d escapes; %.1f s\n",
      n.runs, t.landed[kBeforeR], t.landed[kInR], t.landed[kAfterR], n.runs - t.landed[kBeforeR] - t.landed[kInR] -
      t.landed[kAfterR], n.walk_us, n.delay_us, n.walk_us / 8, t.cycles,
      n.successes, n.escapes, seconds);
  RecordProperty("seconds", static_cast<int>(seconds));
#endif
}

}  // namespace
