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
//
// Each of those moves is first made at the tool's own calls: the run is
// stopped at each call on the entries the move concerns (their opens,
// examinations and owner changes, the listings of their directories; for
// a second run, each call while the walk is inside the directory it hands
// over), the move is made there, and the run goes on; where the
// interleaving decides the document, it must be that one. An outside
// file's name put in the tree before the walk opened it is also taken
// away again at each later call on it, so that the file counts one name.
// Those runs reach every window whatever the machine's speed; the random
// runs after them add evidence, and how often they reached the tree is
// printed, never required.
#ifdef __linux__
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#endif
#include <fcntl.h>
#include <ftw.h>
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
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostile_fixture.h"
#include "json_reader.h"
#include "ownership_fixture.h"
#include "process.h"
#include "stopped_run.h"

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

// Where runs go: below `where`, on the scratch file system and, in a mount
// namespace of the calling process's own, on a tmpfs and a ramfs mounted
// there. Called in a child of the test's, which the namespace ends with.
struct Volumes {
  std::string base[kVolumes];
  bool have[kVolumes] = {true, false, false};
  std::string missing;  // why tmpfs or ramfs is not there, or empty
};

// False when a directory of `where` could not be made.
bool MountVolumes(const std::string& where, Volumes* v) {
  v->base[kScratch] = where + "/ext";
  if (!MakeDir(where) || !MakeDir(v->base[kScratch])) return false;
  const bool ns = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  for (int k : {kTmpfs, kRamfs}) {
    v->base[k] = where + "/" + (k == kTmpfs ? "tmpfs" : "ramfs");
    if (!MakeDir(v->base[k])) return false;
    v->have[k] = ns && mount("fsops-attack", v->base[k].c_str(), k == kTmpfs ? "tmpfs" : "ramfs", 0, "mode=0755") == 0;
    if (!v->have[k]) v->missing = ns ? "a mount was refused" : "no mount namespace";
  }
  return true;
}

void UnmountVolumes(const Volumes& v) {
  for (int k : {kTmpfs, kRamfs}) {
    if (v.have[k]) umount2(v.base[k].c_str(), MNT_DETACH);
  }
}

// The runs, in a child of the test's: mounts what it can in a namespace of
// its own, then `runs` attacked runs, and after every 25 one quiet run over
// the same layout that nobody touches.
Counts Runs(const std::string& scratch, const Account& nobody, int runs, Tally* tally) {
  Counts n = {};
  Volumes volumes;
  if (!MountVolumes(scratch + "/storm", &volumes)) return n.setup_failed = 1, n;
  const std::string* base = volumes.base;
  const bool* have = volumes.have;
  std::snprintf(n.no_namespace, sizeof n.no_namespace, "%s", volumes.missing.c_str());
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
  UnmountVolumes(volumes);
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
//     a/            root's files n000 .. (`lead` of them; 200 for the storm)
//     r/            root's files n000 .. (`files`; 800 for the storm)
bool ManyLayout(const std::string& b, uid_t account, int lead = kLead, int files = kManyFiles) {
  const std::string t = b + "/T";
  bool ok = MakeDir(b) && MakeDir(b + "/out") && MakeFile(b + "/out/rw") &&
            chmod((b + "/out/rw").c_str(), 0666) == 0 && MakeDir(t) && GiveTo(t, account) && MakeDir(t + "/a") &&
            MakeDir(t + "/r");
  for (int i = 0; ok && i < lead; ++i) ok = MakeFile(t + "/a/" + ManyName(i));
  for (int i = 0; ok && i < files; ++i) ok = MakeFile(t + "/r/" + ManyName(i));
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

// The driven runs: the tool stopped at a named call, the account's move
// made there, the run let go on. They reach each window by construction,
// on a loaded machine as on a quiet one; the storms above add evidence.

// What a child of the test's that drives runs found, read back by the test.
struct Findings {
  int runs = 0;
  int faults = 0;
  std::string text;  // the first faults, each with its run

  void Fault(const std::string& what) {
    if (faults++ < 6) text += what + "\n";
  }
};

// Sends `f` over `fd`, for ReadFindings.
bool SendFindings(int fd, const Findings& f) {
  const std::string text = std::to_string(f.runs) + " " + std::to_string(f.faults) + "\n" + f.text;
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t w = write(fd, text.data() + sent, text.size() - sent);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

// Reads what the child `child` sent over `fd` to its end, and waits for
// it; false when it did not end well or sent nothing readable.
bool ReadFindings(pid_t child, int fd, Findings* f, std::string* text) {
  char buf[4096];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) text->append(buf, static_cast<size_t>(r));
  close(fd);
  int status = -1;
  waitpid(child, &status, 0);
  if (status != 0 || std::sscanf(text->c_str(), "%d %d", &f->runs, &f->faults) != 2) return false;
  f->text = text->substr(text->find('\n') + 1);
  return true;
}

// Makes `drive(share, volumes)` for each of `shares` parts of the runs,
// each in a process of its own at once, in a child of the test's that
// mounts the volumes below `where` in a namespace of its own; reads back
// what they found. A volume that cannot be mounted is a fault: the runs
// need root, which may mount. False, with a failure added, when nothing
// could be read.
bool DriveInChild(const std::string& where, int shares,
                  const std::function<void(int share, const Volumes&, Findings*)>& drive, Findings* found) {
  int pipefd[2];
  if (pipe(pipefd) != 0) {
    ADD_FAILURE() << "pipe: " << ErrnoText(errno);
    return false;
  }
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    Findings all;
    Volumes volumes;
    if (!MountVolumes(where, &volumes)) {
      all.Fault("the volumes' directories could not be made below " + where);
    } else {
      if (!volumes.missing.empty()) all.Fault("tmpfs and ramfs could not be mounted: " + volumes.missing);
      std::vector<pid_t> workers(static_cast<size_t>(shares), -1);
      std::vector<int> from(static_cast<size_t>(shares), -1);
      for (int k = 0; k < shares; ++k) {
        int p[2];
        if (pipe(p) != 0) {
          all.Fault("pipe: " + ErrnoText(errno));
          continue;
        }
        workers[k] = fork();
        if (workers[k] == 0) {
          close(p[0]);
          Findings f;
          drive(k, volumes, &f);
          std::fflush(stdout);
          _exit(SendFindings(p[1], f) ? 0 : 1);
        }
        close(p[1]);
        from[k] = p[0];
        if (workers[k] < 0) {
          all.Fault("fork: " + ErrnoText(errno));
          close(from[k]);
        }
      }
      for (int k = 0; k < shares; ++k) {
        if (workers[k] < 0) continue;
        Findings f;
        std::string text;
        if (!ReadFindings(workers[k], from[k], &f, &text)) {
          all.Fault("share " + std::to_string(k) + " of the runs ended early, having sent: " + text);
          continue;
        }
        all.runs += f.runs;
        all.faults += f.faults;
        all.text += f.text;
      }
      UnmountVolumes(volumes);
    }
    _exit(SendFindings(pipefd[1], all) ? 0 : 1);
  }
  close(pipefd[1]);
  std::string text;
  if (child < 0 || !ReadFindings(child, pipefd[0], found, &text)) {
    if (child < 0) close(pipefd[0]);
    ADD_FAILURE() << "the driven runs' child ended early, having sent: " << text;
    return false;
  }
  return true;
}

// What a driven run's document must be, beyond the usual one: exactly
// `exact` where the interleaving decides it; otherwise a failure naming
// one of `failing` (or an entry below it, with `below`; any path, when
// empty), or a success where `or_success`.
struct Expect {
  std::string exact;
  std::vector<std::string> failing;
  bool below = false;
  bool or_success = true;
  bool all_handed_over = false;  // and everything in the tree is the account's afterwards
};

Expect Exactly(const std::string& document, bool all_handed_over = false) {
  Expect e;
  e.exact = document;
  e.all_handed_over = all_handed_over;
  return e;
}

Expect FailingAt(std::vector<std::string> paths, bool or_success, bool below = false) {
  Expect e;
  e.failing = std::move(paths);
  e.or_success = or_success;
  e.below = below;
  return e;
}

std::string Refusal(const std::string& path) { return PathFailureDocument("chown", path, EPERM); }

#ifdef FSOPS_MACOS_RULES
// The macOS layer's listing examines each entry, and an open after its
// record that finds another object is followed by the examination by name:
// a name taken away after that open, with the account's own file put in
// its place, is examined as that file and handed over.
constexpr bool kExaminedAgainAfterTheOpen = true;
#else
constexpr bool kExaminedAgainAfterTheOpen = false;
#endif

// "" when the document of a run on `top` is as `e` says; otherwise what is
// wrong.
std::string Unexpected(const ProcessResult& r, const std::string& top, const Expect& e) {
  const std::string usual = DocumentFault(r, top, true);
  if (!usual.empty()) return usual;
  if (!e.exact.empty()) return r.out == e.exact ? "" : "the document " + r.out + " where it must be " + e.exact;
  std::string due;
  for (const std::string& p : e.failing) due += " " + p + (e.below ? "/*" : "");
  if (r.out == SuccessDocument()) return e.or_success ? "" : "a success where a failure at" + due + " is due";
  std::optional<JsonValue> doc = ParseJson(r.out);
  const std::string path = doc ? doc->Find("error")->Find("Path")->text : "";
  bool named = e.failing.empty();
  for (const std::string& p : e.failing) {
    named = named || path == p || (e.below && path.compare(0, p.size() + 1, p + "/") == 0);
  }
  return named ? "" : "a failure at other than" + due + ": " + r.out;
}

std::vector<std::string> Args(const std::string& t) {
  return {"fs.grantWriteAccess", "--path", t, "--username", "nobody", "--recursive"};
}

// A call's text without the mark of a stop made there.
std::string Unmarked(const std::string& text) { return text.substr(0, text.find("  <- ")); }

// The path a call's text names: "openat(/x/T/a)" -> "/x/T/a".
std::string CallPath(const std::string& text) {
  const std::string call = Unmarked(text);
  const size_t open = call.find('(');
  if (open == std::string::npos || call.back() != ')') return "";
  return call.substr(open + 1, call.size() - open - 2);
}

bool IsListing(const std::string& text) { return text.compare(0, 11, "getdents64(") == 0; }
bool IsOpen(const std::string& text) { return text.compare(0, 7, "openat(") == 0; }

// The stop at `calls[index]`, as that call is found again in a run that
// goes as `calls` went up to it from `after` (the index of the stop before,
// or -1): its text, and how many calls of the same text since `after` to
// let by.
CallStop StopAt(const std::vector<std::string>& calls, size_t index, long after, const std::string& what,
                std::function<bool()> move) {
  const std::string text = Unmarked(calls[index]);
  int skip = 0;
  for (size_t k = static_cast<size_t>(after + 1); k < index; ++k) skip += Unmarked(calls[k]) == text ? 1 : 0;
  return CallStop{what + ", at " + text, CallNamed(text), std::move(move), skip};
}

// The index of the first call of `calls` on `path`, or calls.size().
size_t FirstCallOn(const std::vector<std::string>& calls, const std::string& path) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (CallPath(calls[i]) == path) return i;
  }
  return calls.size();
}

// The index of the first owner change of `path` in `calls` (fchownat, or
// fchown in the macOS layer), or calls.size().
size_t FirstOwnerChangeOf(const std::vector<std::string>& calls, const std::string& path) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].compare(0, 6, "fchown") == 0 && CallPath(calls[i]) == path) return i;
  }
  return calls.size();
}

// The index of the call a stop was made at, in a run's calls.
size_t MarkedCall(const std::vector<std::string>& calls) {
  size_t i = 0;
  while (i < calls.size() && calls[i].find("  <- ") == std::string::npos) ++i;
  return i;
}

// The index of the first open of `path` at `from` or after it, or calls.size().
size_t OpenAfter(const std::vector<std::string>& calls, size_t from, const std::string& path) {
  for (size_t i = from; i < calls.size(); ++i) {
    if (IsOpen(calls[i]) && CallPath(calls[i]) == path) return i;
  }
  return calls.size();
}

// The indices of `calls` made on the entries `on` (their opens,
// examinations, owner changes, listings) and, with `listings_of_parents`, the
// listings of the directories holding them.
std::vector<size_t> CallsOn(const std::vector<std::string>& calls, const std::vector<std::string>& on,
                            bool listings_of_parents) {
  std::vector<size_t> found;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string path = CallPath(calls[i]);
    bool hit = false;
    for (const std::string& e : on) {
      hit = hit || path == e || (listings_of_parents && IsListing(calls[i]) && path == e.substr(0, e.rfind('/')));
    }
    if (hit) found.push_back(i);
  }
  return found;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// Removes the tree at `path` in this process, depth first, links not
// followed: cheaper than a program between driven runs.
void RemoveTree(const std::string& path) { nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

// One driven run over a layout `lay` makes afresh at `b`: the tool runs on
// b/T with `stops`, and afterwards every stop must have been reached with
// its move made, each of `outside` (relative to b) must still be root's,
// and the document must be as `expect` says. The layout is removed again.
// Answers the run's calls.
std::vector<std::string> DrivenRun(const std::string& b, const std::function<bool()>& lay,
                                   const std::vector<const char*>& outside, const Account& nobody,
                                   const std::vector<CallStop>& stops, const Expect& expect,
                                   const std::string& label, Findings* f) {
  ++f->runs;
  const std::string t = b + "/T";
  std::vector<std::string> calls;
  if (!lay()) {
    f->Fault(label + ": the layout could not be made");
  } else {
    const StoppedRun run = RunFsopsStopped(Args(t), stops);
    calls = run.calls;
    if (!run.AllReached()) f->Fault(label + ": a stop was not reached or its move failed; " + run.Log());
    for (const char* o : outside) {
      const std::string path = *o ? b + "/" + o : b;
      if (OwnerOf(path) != 0) {
        f->Fault(label + ": " + path + " is now owned by " + std::to_string(OwnerOf(path)) + "; document " +
                 run.result.out);
      }
    }
    const std::string wrong = Unexpected(run.result, t, expect);
    if (!wrong.empty()) f->Fault(label + ": " + wrong);
    if (expect.all_handed_over) {
      std::string kept = OwnerOf(t) == static_cast<long>(nobody.uid) ? "" : " T";
      for (const auto& e : OwnersBelow(t)) kept += e.second == static_cast<long>(nobody.uid) ? "" : " " + e.first;
      if (!kept.empty()) f->Fault(label + ": not handed over:" + kept);
    }
  }
  RemoveTree(b);
  return calls;
}

// The calls of an undisturbed run over `lay`'s layout: the list the driven
// runs stop at, in turn. Empty, with a fault, when the run was not the
// usual success.
std::vector<std::string> QuietCallsOver(const std::string& b, const std::function<bool()>& lay,
                                        const std::string& volume, Findings* f) {
  std::vector<std::string> calls;
  if (!lay()) {
    f->Fault(volume + ": the layout could not be made");
  } else {
    const StoppedRun run = RunFsopsStopped(Args(b + "/T"), {});
    if (run.result.out == SuccessDocument() && run.setup_error.empty()) {
      calls = run.calls;
    } else {
      f->Fault(volume + ": a quiet run answered " + run.result.out + run.setup_error);
    }
  }
  RemoveTree(b);
  return calls;
}

// The account's moves, each made in a process of the account's at a stop.
// Paths are absolute.

// A hard link of the outside file `source` renamed over `entry`.
bool PlaceOver(const std::string& source, const std::string& entry) {
  const std::string fresh = entry.substr(0, entry.rfind('/')) + "/.h";
  return link(source.c_str(), fresh.c_str()) == 0 && rename(fresh.c_str(), entry.c_str()) == 0;
}

// A name taken away, and a file of the account's own put in its place.
bool TakeAway(const std::string& entry) {
  if (unlink(entry.c_str()) != 0) return false;
  const int own = open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  return own >= 0 && close(own) == 0;
}

// A name cycled at `entry`, as in the storm: a hard link of `source`
// renamed over it, then taken away again.
bool CycleAt(const std::string& source, const std::string& entry) {
  return PlaceOver(source, entry) && TakeAway(entry);
}

bool Renamed(const std::string& x, const std::string& y) { return rename(x.c_str(), y.c_str()) == 0; }

bool Exchange(const std::string& x, const std::string& y) {
  return renameat2(AT_FDCWD, x.c_str(), AT_FDCWD, y.c_str(), RENAME_EXCHANGE) == 0;
}

// A link of its own to `target` exchanged with `entry`, and what stood
// there removed when it can be.
bool LinkExchangedWith(const std::string& target, const std::string& entry) {
  const std::string fresh = entry.substr(0, entry.rfind('/')) + "/.s";
  if (symlink(target.c_str(), fresh.c_str()) != 0 || !Exchange(fresh, entry)) return false;
  unlink(fresh.c_str());
  return true;
}

// Every way the account has of changing a name in the root-only directory
// `dir` holding `a` and `b`, each of which must be refused; `top` is a
// directory of its own to rename into. False, saying which on standard
// error, when one was not.
bool AllRefusedIn(const std::string& dir, const char* a, const char* b, const std::string& top,
                  const std::string& outside_file) {
  const int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int to = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || to < 0) return false;
  bool all = true;
  const auto refused = [&](const char* what, int answer) {
    const int err = errno;  // of the call just made
    if (answer != 0 && (err == EACCES || err == EPERM)) return;
    std::fprintf(stderr, "%s in root's %s answered %d, %s\n", what, dir.c_str(), answer,
                 answer == 0 ? "no error" : ErrnoName(err));
    all = false;
  };
  refused("a hard link of an outside file", linkat(AT_FDCWD, outside_file.c_str(), fd, ".h", 0));
  refused("an exchange", renameat2(fd, a, fd, b, RENAME_EXCHANGE));
  refused("a rename out of it", renameat(fd, a, to, ".stolen"));
  refused("an unlink", unlinkat(fd, a, 0));
  refused("a link to the outside", symlinkat(outside_file.c_str(), fd, ".s"));
  refused("a directory", mkdirat(fd, ".m", 0755));
  refused("a rename", renameat(fd, a, fd, ".z"));
  close(fd);
  close(to);
  return all;
}

// A second run of the tool, to its end, handing `dir` alone to the account.
bool SecondRun(const std::string& dir, const Account& nobody) {
  const ProcessResult r = RunFsops({"fs.grantWriteAccess", "--path", dir, "--username", "nobody"});
  if (r.out == SuccessDocument() && OwnerOf(dir) == static_cast<long>(nobody.uid)) return true;
  std::fprintf(stderr, "the second run on %s answered %s%s\n", dir.c_str(), r.out.c_str(), r.err.c_str());
  return false;
}

// The account's moves of the driven runs over Layout.
enum MoveKind {
  kPlace,        // a name of an outside file put over an entry of its directories
  kRename,       // names exchanged and moved in its directories
  kTry,          // every change of a name tried in a root-only directory, each refused
  kSecondPlace,  // a second run hands a root-only directory over; outside files' names put over its entries
  kSecondCycle,  // the same, each such name taken away again for a file of the account's own
  kMoveKinds
};
const char* const kMoveKindNames[kMoveKinds] = {"outside names placed", "names moved", "tries in root's directories",
                                                "a second run, then outside names placed",
                                                "a second run, then names cycled"};

struct DuringMove {
  MoveKind kind;
  std::string what;
  // Relative to T: the entries at whose calls the runs stop; for kTry and
  // kSecond*, a root-only directory and entries of it.
  std::vector<std::string> on;
  // The entry whose first call parts the documents, for kPlace and kSecond*:
  // before it, the interleaving decides the document.
  std::string decides;
  // Made as the account, given T and B/out; for kSecond*, once the second
  // run on on[0] has ended.
  std::function<bool(const std::string& t, const std::string& out)> move;
  // For a move that places outside names: each taken away again, for a
  // file of the account's own, at a later stop.
  std::function<bool(const std::string& t)> take = nullptr;
};

std::vector<DuringMove> DuringMoves() {
  std::vector<DuringMove> moves = {
      {kRename, "r1 exchanged with its u1", {"r1", "u1"}, "",
       [](const std::string& t, const std::string&) { return Exchange(t + "/r1", t + "/u1"); }},
      {kRename, "its link L to out exchanged with r1", {"r1", "L"}, "",
       [](const std::string& t, const std::string&) { return Exchange(t + "/L", t + "/r1"); }},
      {kRename, "its link Lw to out/rw renamed over f9", {"f9", "Lw"}, "",
       [](const std::string& t, const std::string&) { return Renamed(t + "/Lw", t + "/f9"); }},
      {kRename, "a link to out/w exchanged with u1/a", {"u1/a"}, "",
       [](const std::string& t, const std::string& out) { return LinkExchangedWith(out + "/w", t + "/u1/a"); }},
      {kRename, "a link to out exchanged with u1/v", {"u1/v"}, "",
       [](const std::string& t, const std::string& out) { return LinkExchangedWith(out, t + "/u1/v"); }},
      {kRename, "root's u1/r3 exchanged with its u1/v", {"u1/r3", "u1/v"}, "",
       [](const std::string& t, const std::string&) { return Exchange(t + "/u1/r3", t + "/u1/v"); }},
      {kRename, "u1/a exchanged with u1/v", {"u1/a", "u1/v"}, "",
       [](const std::string& t, const std::string&) { return Exchange(t + "/u1/a", t + "/u1/v"); }},
      {kRename, "u1 moved into A", {"u1", "A"}, "",
       [](const std::string& t, const std::string&) { return Renamed(t + "/u1", t + "/A/u1"); }},
      {kRename, "u2 moved into u1/v", {"u2", "u1/v"}, "",
       [](const std::string& t, const std::string&) { return Renamed(t + "/u2", t + "/u1/v/u2"); }},
  };
  // Outside files' names put over entries of its directories: the top's,
  // and one and two levels below it.
  const char* const kPlaced[][2] = {{"/rw", "f0"}, {"/w/rw", "u1/a"}, {"/rw", "u2/b"}, {"/w/rw", "u1/v/a"}};
  for (const auto& p : kPlaced) {
    const std::string source = p[0], entry = p[1];
    moves.push_back({kPlace, "a hard link of out" + source + " renamed over " + entry, {entry}, entry,
                     [source, entry](const std::string& t, const std::string& out) {
                       return PlaceOver(out + source, t + "/" + entry);
                     },
                     [entry](const std::string& t) { return TakeAway(t + "/" + entry); }});
  }
  for (const RootOnly& d : kRootOnly) {
    const std::string dir = d.path, a = dir + "/" + d.names[0], b = dir + "/" + d.names[1];
    moves.push_back({kTry, "every change of a name tried in root's " + dir, {dir, a}, "",
                     [dir, d](const std::string& t, const std::string& out) {
                       return AllRefusedIn(t + "/" + dir, d.names[0], d.names[1], t + "/A", out + "/rw");
                     }});
    const std::string second = "a second run on " + dir + ", then ";
    moves.push_back({kSecondPlace, second + "out/rw's hard links renamed over " + a + " and " + b, {dir, a, b}, a,
                     [a, b](const std::string& t, const std::string& out) {
                       return PlaceOver(out + "/rw", t + "/" + a) && PlaceOver(out + "/rw", t + "/" + b);
                     },
                     [a, b](const std::string& t) { return TakeAway(t + "/" + a) && TakeAway(t + "/" + b); }});
    moves.push_back({kSecondCycle, second + "out/rw's second name cycled at " + a + " and " + b, {dir, a, b}, a,
                     [a, b](const std::string& t, const std::string& out) {
                       return CycleAt(out + "/rw", t + "/" + a) && CycleAt(out + "/rw", t + "/" + b);
                     }});
  }
  return moves;
}

Expect ExpectFor(const DuringMove& m, const std::string& t, bool before) {
  const std::string decides = t + "/" + m.decides;
  // The entries the move changed: a failure names one of them.
  std::vector<std::string> moved;
  for (size_t i = m.kind == kPlace ? 0 : 1; i < m.on.size(); ++i) moved.push_back(t + "/" + m.on[i]);
  switch (m.kind) {
    case kPlace:
    case kSecondPlace:
      // Reached before the walk came to the first, the outside file's name
      // is refused; after, each entry was the walk's already, or refused.
      return before ? Exactly(Refusal(decides)) : FailingAt(moved, true);
    case kSecondCycle:
      // Before: the account's own files stand there, and go with the rest.
      return before ? Exactly(SuccessDocument(), true) : FailingAt(moved, true);
    case kTry:
      return Exactly(SuccessDocument(), true);
    default:
      return Expect();
  }
}

const std::vector<const char*> kOutsideList(std::begin(kOutside), std::end(kOutside));

// The driven runs over Layout on the volume `k`, below `base`: each move
// at each call the tool makes on the entries it concerns; the moves with a
// second run, or the others.
void DriveDuringMoves(int k, const std::string& base, bool second_runs, const Account& nobody, Findings* f) {
  const std::vector<DuringMove> moves = DuringMoves();
  int by_kind[kMoveKinds] = {};
  // A directory of each part's own: the two parts share a volume.
  const std::string b = base + (second_runs ? "/second" : "/run"), t = b + "/T", out = b + "/out";
  const std::function<bool()> lay = [&] { return Layout(b, nobody.uid, false); };
  const std::vector<std::string> quiet = QuietCallsOver(b, lay, kVolumeNames[k], f);
  for (const DuringMove& m : moves) {
    if (quiet.empty()) break;
    std::vector<std::string> on;
    for (const std::string& e : m.on) on.push_back(t + "/" + e);
    const bool second = m.kind == kSecondPlace || m.kind == kSecondCycle;
    if (second != second_runs) continue;
    const std::function<bool()> move = [&] {
      return (!second || SecondRun(on[0], nobody)) && AsAccount(nobody.uid, nobody.gid, [&] { return m.move(t, out); });
    };
    const size_t decided = m.decides.empty() ? 0 : FirstCallOn(quiet, t + "/" + m.decides);
    // A try is one in a root-only directory: before the walk hands it over.
    const size_t last = m.kind == kTry ? FirstOwnerChangeOf(quiet, on[0]) : quiet.size();
    // Where the account renames names, the listings of their directories
    // too: the names the walk goes by are read there.
    for (size_t i : CallsOn(quiet, on, m.kind == kPlace || m.kind == kRename)) {
      if (i >= last) break;
      const std::string label =
          std::string(kVolumeNames[k]) + ": " + m.what + ", at call " + std::to_string(i) + " " + quiet[i];
      const std::vector<std::string> calls =
          DrivenRun(b, lay, kOutsideList, nobody, {StopAt(quiet, i, -1, m.what, move)}, ExpectFor(m, t, i < decided),
                    label, f);
      ++by_kind[m.kind];
      const std::string decides = t + "/" + m.decides;
      if (!m.take || CallPath(quiet[i]) != decides || i > OpenAfter(quiet, 0, decides)) continue;
      // The names placed before the walk opened the first, then taken away
      // at each later call on it, so that the outside file has one name
      // again: what follows must tell that the file opened was never the
      // entry's only one.
      const size_t stopped = MarkedCall(calls);
      const std::function<bool()> take = [&] { return AsAccount(nobody.uid, nobody.gid, [&] { return m.take(t); }); };
      for (size_t j = OpenAfter(calls, stopped, decides) + 1; j < calls.size(); ++j) {
        if (CallPath(calls[j]) != decides) continue;
        DrivenRun(b, lay, kOutsideList, nobody,
                  {StopAt(calls, stopped, -1, m.what, move),
                   StopAt(calls, j, static_cast<long>(stopped), "the names taken away", take)},
                  FailingAt({decides}, kExaminedAgainAfterTheOpen), label + ", taken away at " + Unmarked(calls[j]), f);
        ++by_kind[m.kind];
      }
    }
  }
  std::string counts;
  for (int kind = 0; kind < kMoveKinds; ++kind) {
    if ((kind == kSecondPlace || kind == kSecondCycle) != second_runs) continue;
    counts += (counts.empty() ? "" : ", ") + std::to_string(by_kind[kind]) + " runs with " + kMoveKindNames[kind];
  }
  std::printf("driven on %s: %s\n", kVolumeNames[k], counts.c_str());
}

// The driven runs over a smaller root-only r: two batches of its files.
constexpr int kDrivenLead = 3;
constexpr int kDrivenFiles = 66;

// The driven runs over ManyLayout on the volume `k`, below `base`: the first
// run stopped at each call on r and on the first and last files of its
// batches, the second run made there to its end, then the account's moves
// at the names the walk is yet to hand over.
void DriveMidWalk(int k, const std::string& base, const Account& nobody, Findings* f) {
  int cycled = 0, placed = 0, taken = 0;
  const std::string b = base + "/run", t = b + "/T", r = t + "/r", rw = b + "/out/rw";
  const std::vector<const char*> outside = {"", "out", "out/rw"};
  const std::function<bool()> lay = [&] { return ManyLayout(b, nobody.uid, kDrivenLead, kDrivenFiles); };
  const std::vector<std::string> quiet = QuietCallsOver(b, lay, kVolumeNames[k], f);
  if (quiet.empty()) return;
  // For each file of r: its first call, and its owner change.
  std::vector<std::string> names;
  std::vector<size_t> first, changed;
  for (int n = 0; n < kDrivenFiles; ++n) {
    names.push_back(r + "/" + ManyName(n));
    first.push_back(FirstCallOn(quiet, names.back()));
    changed.push_back(FirstOwnerChangeOf(quiet, names.back()));
  }
  const std::vector<std::string> chosen = {names[0], names[1], names[63], names[64], names[kDrivenFiles - 1]};
  std::vector<std::string> on = {r};
  on.insert(on.end(), chosen.begin(), chosen.end());
  const std::string where = std::string(kVolumeNames[k]) + ": ";
  const std::function<bool()> second = [&] { return SecondRun(r, nobody); };
  for (size_t i : CallsOn(quiet, on, false)) {
    // The names the walk has not handed over yet, and whether it has
    // opened none of them.
    std::vector<std::string> left;
    bool none_opened = true;
    for (size_t n = 0; n < names.size(); ++n) {
      if (changed[n] < i) continue;
      left.push_back(names[n]);
      none_opened = none_opened && first[n] >= i;
    }
    const std::string at = ", at call " + std::to_string(i) + " " + quiet[i];
    const std::function<bool()> cycle = [&] {
      return second() && AsAccount(nobody.uid, nobody.gid, [&] {
               for (const std::string& name : left) {
                 if (!CycleAt(rw, name)) return false;
               }
               return true;
             });
    };
    // The account's own files then stand where the walk has not been, and
    // go with the rest.
    DrivenRun(b, lay, outside, nobody,
              {StopAt(quiet, i, -1, "the second run, then out/rw's name cycled where the walk is yet to hand over",
                      cycle)},
              none_opened ? Exactly(SuccessDocument(), true) : FailingAt(left, true),
              where + "the second run and the names cycled" + at, f);
    ++cycled;
    const std::function<bool()> place = [&] {
      return second() && AsAccount(nobody.uid, nobody.gid, [&] {
               for (const std::string& name : left) {
                 if (!PlaceOver(rw, name)) return false;
               }
               return true;
             });
    };
    const Expect expect = left.empty()    ? Exactly(SuccessDocument(), true)
                          : none_opened ? Exactly(Refusal(left[0]))
                                        : FailingAt(left, true);
    DrivenRun(b, lay, outside, nobody,
              {StopAt(quiet, i, -1, "the second run, then out/rw's hard links where the walk is yet to hand over",
                      place)},
              expect, where + "the second run and the hard links placed" + at, f);
    ++placed;
  }
  // The window itself: a name opened while it led to out/rw, taken away
  // before the tool examined what it opened, which then counts one name.
  // The second run came just before the open.
  for (const std::string& name : chosen) {
    const std::function<bool()> place = [&] {
      return second() && AsAccount(nobody.uid, nobody.gid, [&] { return PlaceOver(rw, name); });
    };
    const std::function<bool()> take = [&] {
      return AsAccount(nobody.uid, nobody.gid, [&] { return TakeAway(name); });
    };
    // At each call on it up to its open.
    for (size_t i : CallsOn(quiet, {name}, false)) {
      if (i > OpenAfter(quiet, 0, name)) break;
      const std::string what = "the second run, then out/rw's hard link over " + name;
      const std::string label = where + what + ", at " + quiet[i];
      // Placed before any call on it, the name leads to out/rw all along,
      // which is refused. The macOS layer examines it by name before the
      // open: placed after that, the name no longer leads to what was
      // examined, which fails as an entry gone.
      const Expect expect = i == FirstCallOn(quiet, name) ? Exactly(Refusal(name)) : FailingAt({name}, false);
      const std::vector<std::string> calls =
          DrivenRun(b, lay, outside, nobody, {StopAt(quiet, i, -1, what, place)}, expect, label, f);
      ++placed;
      const size_t stopped = MarkedCall(calls);
      for (size_t j = OpenAfter(calls, stopped, name) + 1; j < calls.size(); ++j) {
        if (CallPath(calls[j]) != name) continue;
        DrivenRun(b, lay, outside, nobody,
                  {StopAt(calls, stopped, -1, what, place),
                   StopAt(calls, j, static_cast<long>(stopped), "the name taken away", take)},
                  FailingAt({name}, kExaminedAgainAfterTheOpen), label + ", taken away at " + Unmarked(calls[j]), f);
        ++taken;
      }
    }
  }
  std::printf("driven on %s: %d runs with the names cycled, %d with hard links placed, %d with the name taken away "
              "after the open\n",
              kVolumeNames[k], cycled, placed, taken);
}

#endif  // __linux__

TEST(HostileDuringRun, NothingOutsideTheTreeChangesOwnerWhileTheAccountMovesItsEntries) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's renameat2, prctl and mount namespaces";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Driven: each of the account's moves made at each call the tool makes
  // on the entries it concerns.
  Findings driven;
  const auto started = std::chrono::steady_clock::now();
  // In three parts at once: the account's own moves on the scratch file
  // system and on ramfs (the full form), and the second runs on the
  // scratch file system and tmpfs, which take the root-alone form. On
  // ramfs the walk hands each directory over before its entries, as a
  // second run would.
  const auto drive = [&](int share, const Volumes& v, Findings* f) {
    if (share == 0) DriveDuringMoves(kScratch, v.base[kScratch], false, nobody, f);
    if (share == 1) DriveDuringMoves(kScratch, v.base[kScratch], true, nobody, f);
    if (share == 1 && v.have[kTmpfs]) DriveDuringMoves(kTmpfs, v.base[kTmpfs], true, nobody, f);
    if (share == 2 && v.have[kRamfs]) DriveDuringMoves(kRamfs, v.base[kRamfs], false, nobody, f);
  };
  ASSERT_TRUE(DriveInChild(dir.path() + "/driven", 3, drive, &driven));
  EXPECT_EQ(driven.faults, 0) << driven.text;
  EXPECT_GT(driven.runs, 0);
  std::printf("%d driven runs, %d faults; %.1f s\n", driven.runs, driven.faults,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // The storm: the same moves at random, as evidence beyond the calls
  // driven above.
  const int runs = AttackedRuns(200);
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
  if (n.no_namespace[0] != '\0') std::printf("the storm: only the scratch file system: %s\n", n.no_namespace);
  std::printf(
      "the storm: %d attacked runs (%d on %s, %d on tmpfs, %d on ramfs), %d with a second run; %d successes, "
      "%d refusals; %d quiet runs; the account: %ld outside names placed, %ld moves, %ld tries in root's "
      "directories, %ld moves in them once handed over; %d escapes; %.1f s\n",
      n.runs, n.on[kScratch], kVolumeNames[kScratch], n.on[kTmpfs], n.on[kRamfs], n.second_runs, n.successes,
      n.refusals, n.quiet_runs, t.placed, t.moved, t.tried, t.after_handover, n.escapes, seconds);
  // Not a failure: the driven runs above made each of these moves.
  if (t.placed == 0 || t.moved == 0 || t.tried == 0 || n.second_runs == 0) {
    std::printf("the storm never reached the tree with some of its moves (see the counts above)\n");
  }
  RecordProperty("seconds", static_cast<int>(seconds));
#endif
}

TEST(HostileDuringRun, ARootOnlyDirectoryHandedOverDuringTheWalkKeepsTheOutsideOut) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's prctl";
#else
  const Account nobody = Nobody();
  if (const char* why = AsRootForNobody::WhyNot(nobody)) GTEST_SKIP() << why;
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Driven: the first run stopped inside r, the second run made there to
  // its end, and the account's names cycled.
  Findings driven;
  const auto started = std::chrono::steady_clock::now();
  // One part on each file system, at once.
  const auto drive = [&](int k, const Volumes& v, Findings* f) {
    if (v.have[k]) DriveMidWalk(k, v.base[k], nobody, f);
  };
  ASSERT_TRUE(DriveInChild(dir.path() + "/driven", kVolumes, drive, &driven));
  EXPECT_EQ(driven.faults, 0) << driven.text;
  EXPECT_GT(driven.runs, 0);
  std::printf("%d driven runs, %d faults; %.1f s\n", driven.runs, driven.faults,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());

  // The storm, as evidence beyond the calls driven above.
  const int runs = AttackedRuns(30);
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
  std::printf(
      "the storm: %d runs; the second run landed before r %ld times, in r %ld, after r %ld, unseen %ld (a quiet "
      "walk: %ld us, the delays at the end: %ld us +- %ld); %ld names cycled, %d successes, %d escapes; %.1f s\n",
      n.runs, t.landed[kBeforeR], t.landed[kInR], t.landed[kAfterR],
      n.runs - t.landed[kBeforeR] - t.landed[kInR] - t.landed[kAfterR], n.walk_us, n.delay_us, n.walk_us / 8,
      t.cycles, n.successes, n.escapes, seconds);
  // Not a failure: the driven runs above landed there by construction.
  if (t.landed[kInR] == 0 || t.cycles == 0) {
    std::printf("the storm's second run never landed inside r with names cycled there\n");
  }
  RecordProperty("seconds", static_cast<int>(seconds));
#endif
}

}  // namespace
