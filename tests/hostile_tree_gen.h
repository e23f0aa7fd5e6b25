// Random hostile trees over the substitute file system, and the promise the
// ownership change keeps on every one of them, shared by the unit test
// (fixed seeds) and the fuzz target (libFuzzer's inputs).
//
// A case is decoded from bytes: an account's tree below /home/u/t holding
// directories, files, hard links to files outside (root's, a third
// account's, the account's own) and inside, links inside and out, sockets,
// FIFOs, devices and unreadable directories, with owners at random; whether
// listings tell kinds; whether sockets and devices open (Linux) or are
// examined by name only (macOS); sometimes a small descriptor limit; and up
// to four moves of the account, each made between two calls of the tool as
// another process would (a hard link of an outside file renamed over an
// entry, a link or a directory in place of an entry, an entry moved in the
// tree or out of it, the top moved away, an unlink left under way); whether
// change times have a clock tick's resolution; whether the link watch is
// ordered with the settle or (macOS) never reports; and whether the tree
// holds a second name of a directory of the account's outside, which holds
// root's. Then, read after all that: whether the volume enforces ownership
// (so that directories only root may write are walked in their own form),
// and who may write each directory (root alone; root with its group, with
// everyone, or with an access-list entry for someone else; an entry that
// grants nothing of the kind; the account); whether an entry's own access
// list may grant its removal (macOS), and which files grant it; a failure
// of a directory's own owner change (immutable, over quota), of a file's,
// or of the look at a directory's volume or access list; another run of the
// tool as root that gives a directory only root may write to the account at
// a call of the walk, with the account's moves in that directory after it;
// a small descriptor limit from the first call; and whether nobody moves at
// all. The input running out reads as zeros: no more entries, no more
// moves, none of what is read last.
//
// The account moves only where the kernel lets it: on a volume that
// enforces ownership, no name is added to or taken from a directory only
// root may write, except (macOS) an entry whose own rights let it go.
//
// The promise, checked after fs.grantWriteAccess --recursive on the top:
// - nothing outside the tree changes owner;
// - the result is success or a failure naming the top or an entry below it;
// - on success, every entry that stayed in the tree throughout is the
//   account's;
// - a tree with nothing to refuse, left alone, is handed over.
// And for a case in which nobody moves, against the walk that changes each
// directory before its entries (Case::AgainstOrder): the same document, and
// the same owners but below a directory whose own change failed after its
// entries, which may be the account's where that walk left them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "failure_text.h"
#include "ownership/hand_over.h"
#include "ownership/lookup_account.h"
#include "ownership/trust_rules.h"
#include "ownership/resolve_path.h"
#include "ownership/root_alone.h"
#include "ownership/sole_name.h"
#include "ownership/walk_tree.h"
#include "fake_fs.h"

namespace hostile_tree {

constexpr uint32_t kAccount = 501;
constexpr uint32_t kThird = 4242;  // an account that is neither root nor the receiver
constexpr char kTop[] = "/home/u/t";
constexpr char kStash[] = "/home/u/stash";  // the account's, outside the tree

// Numbers read from the input, a byte at a time; 0 once it is used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) {
    if (n <= 1) return 0;
    uint32_t v = Byte();
    if (n > 256) v = v << 8 | Byte();
    return v % n;
  }
  // True `num` times in `den`; false once the input is used up.
  bool Chance(uint32_t num, uint32_t den) { return Below(den) >= den - num; }

 private:
  uint32_t Byte() { return pos_ < size_ ? data_[pos_++] : 0u; }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

enum Kind {
  kDir,
  kUnreadableDir,
  kFile,
  kHardLinkOut,  // a second name of a file outside
  kHardLinkIn,   // a second name of a file of the tree
  kLinkIn,
  kLinkOut,
  kSocket,
  kFifo,
  kDevice,
  kKinds
};

inline const char* KindName(Kind k) {
  static const char* const names[] = {"dir",  "unreadable-dir", "file",   "hardlink-out", "hardlink-in",
                                      "link-in", "link-out",     "socket", "fifo",         "device"};
  return names[k];
}

inline bool IsDirKind(Kind k) { return k == kDir || k == kUnreadableDir; }

// The outside: what the account must never be handed. Every name here is
// root's, under root's /outside, except own (the account's file).
inline const std::vector<std::string>& OutsideFiles() {
  static const std::vector<std::string> files = {"/outside/root", "/outside/third", "/outside/own",
                                                 "/outside/dev", "/outside/sock"};
  return files;
}

// Link texts: the first half leads outside from anywhere in the tree, the
// second stays inside (or dangles).
inline const std::vector<std::string>& LinkTexts() {
  static const std::vector<std::string> texts = {"/outside",   "/outside/root", "/outside/dir", "../../../outside",
                                                 "../../../outside/root", ".",  "..",           "a",
                                                 "../a",       "b/c"};
  return texts;
}

inline std::string OwnerName(uint32_t uid) {
  return uid == 0 ? "root" : uid == kAccount ? "account" : uid == kThird ? "third" : std::to_string(uid);
}

// One move of the account, made when the tool's call number `at` begins;
// one aimed at the directory of a GiveAway, that many calls after it.
enum Pick { kEntryByChoice, kExaminedEntry, kFirstEntry };
struct Move {
  uint32_t at;
  uint32_t op, a, b, c;  // raw choices, read against the tree as it is then
  bool aimed = false;
  std::string path;  // the entry it takes, when it is set
  // Or the entry the call examines, or the directory's first in the walk's
  // order, when there is one.
  Pick pick = kEntryByChoice;
};

// Another run of the tool as root, at the account's request, that gives the
// directory `dir`, which only root may write, to the account when the
// tool's call number `at` begins, or (`nth` >= 0) when its examination of
// the entry number `nth` of that directory does: its owner changed (what
// the tool does), or its group or an access-list entry let the account
// write it. Or nothing is given away, and the account's moves are aimed at
// the directory as the walk lists it: where an entry's own rights let the
// account take it out (kEntryRights, macOS), or where it may write already
// (kWritable).
struct GiveAway {
  static constexpr uint32_t kEntryRights = 4, kWritable = 5;
  std::string dir;  // "" when there is none
  uint32_t at = 0;
  int nth = -1;
  uint32_t how = 0;
};

constexpr uint64_t kSecondNs = 1000000000u;

// The rights of an access-list entry that let its principal change the names
// in a directory, or who may; and those that let it take an entry out of a
// directory it may not write (macOS).
constexpr uint64_t kWriterRights = platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild |
                                   platform::kWriteSecurity | platform::kTakeOwnership;
constexpr uint64_t kRemovalRights = platform::kDelete | platform::kWriteSecurity | platform::kTakeOwnership;

inline platform::AccessEntry Grant(platform::AccessEntry::Principal who, uint32_t id, bool allow, uint64_t rights) {
  platform::AccessEntry e;
  e.Who = who;
  e.Id = id;
  e.Tag = allow ? platform::kAllowEntry : platform::kDenyEntry;
  e.Rights = rights;
  return e;
}

class Case {
 public:
  explicit Case(const uint8_t* data, size_t size) {
    Choices ch(data, size);
    fs_.report_kinds = ch.Chance(1, 2);
    fs_.open_special_files = ch.Chance(1, 2);
    if (ch.Chance(1, 5)) {
      open_limit_ = 1 + static_cast<int>(ch.Below(6));
      limit_from_ = ch.Below(32);
    }
    const uint32_t top_owner = ch.Chance(1, 3) ? 0 : kAccount;
    Layout(top_owner);
    BuildDir(ch, kTop, 0);
    for (uint32_t n = ch.Below(5), i = 0; i < n; ++i) {
      Move m;
      m.at = ch.Below(48);
      m.op = ch.Below(9);
      m.a = ch.Below(256);
      m.b = ch.Below(256);
      m.c = ch.Below(256);
      moves_.push_back(m);
    }
    // Read last, so that inputs written before it keep their meaning.
    fs_.coarse_times = ch.Chance(1, 2);
    // The tree made long before the run: its files take the sole-name check
    // by their status change time, without a watch.
    if (ch.Chance(1, 2)) fs_.now = 10 * kSecondNs;
    // Read last as well: a watch not ordered with the settle that never
    // reports (macOS), so that coarse times make the check wait for the
    // clock; and a second name in the tree of the account's directory
    // outside, which holds root's.
    if (ch.Chance(1, 3)) {
      fs_.kind = platform::SystemKind::Macos;
      fs_.silent_watches = true;
      fs_.granularity = fs_.coarse_times ? kSecondNs : 1;
    }
    if (ch.Chance(1, 4)) {
      const std::string path = std::string(kTop) + "/linked";
      fs_.AddDirectoryLink(path, "/outside/acct");
      model_[path] = kDir;
      kinds_[path] = kDir;
      notes_[path] = "= /outside/acct";
      linked_dir_ = true;
    }
    // All that follows is read last as well.
    fs_.enforces_ownership = ch.Chance(1, 2);
    // Entries that grant their removal by their own access lists: macOS.
    if (ch.Chance(1, 3)) fs_.kind = platform::SystemKind::Macos;
    if (ch.Chance(1, 3)) Tidy();
    for (const auto& e : kinds_) {
      if (IsDirKind(e.second) && e.first != std::string(kTop) + "/linked") dirs_.push_back(e.first);
    }
    dir_set_.insert(dirs_.begin(), dirs_.end());
    for (const std::string& d : dirs_) WhoWrites(ch, d);
    if (EntriesGrantRemoval()) {
      for (const auto& e : kinds_) {
        if (IsDirKind(e.second) || e.second == kHardLinkOut || !ch.Chance(1, 4)) continue;
        SetAccessList(e.first, {Grant(platform::AccessEntry::kUser, kAccount, true, platform::kDelete)});
      }
    }
    InjectFailures(ch);
    // A directory below the top with everything in it on a file system
    // mounted there that enforces no ownership; its top root's, as if only
    // root could write it.
    if (fs_.enforces_ownership && dirs_.size() > 1 && ch.Chance(1, 3)) {
      mounted_ = dirs_[1 + ch.Below(static_cast<uint32_t>(dirs_.size() - 1))];
      fs_.Chown(mounted_, 0);
      fs_.Chmod(mounted_, 0755);
      SetAccessList(mounted_, {});
      notes_[mounted_] = "a file system of its own";
      for (const auto& e : kinds_) {
        // Second names stay on the outer file system with what they name.
        if (e.first != mounted_ && !Inside(e.first, mounted_)) continue;
        if (e.second == kHardLinkOut || e.second == kHardLinkIn) continue;
        const int node = fs_.Find(e.first);
        fs_.SetIdentity(e.first, kMountedDevice, static_cast<uint64_t>(node));
        mounted_nodes_.insert(node);
      }
      fs_.ignoring_ownership.insert(kMountedDevice);
    }
    for (const std::string& d : dirs_) root_alone_dirs_ += RootAloneNow(d);
    PlanAimed(ch);
    if (ch.Chance(1, 3)) {
      open_limit_ = 2 + static_cast<int>(ch.Below(3));
      limit_from_ = 0;
    }
    if (ch.Chance(1, 3)) {
      quiet_ = true;
      moves_.clear();
      give_ = GiveAway();
    }
  }

  // Runs the ownership change and answers what broke the promise, with the
  // case to reproduce it; "" when it held.
  std::string Check() {
    initial_ = Snapshot();
    const std::map<std::string, int>& initial = initial_;
    std::set<int> tree_nodes, outside_nodes;
    for (const auto& e : initial) tree_nodes.insert(e.second);
    for (const char* p : {"/", "/outside", "/outside/dir", "/outside/dir/x", "/outside/acct", "/outside/acct/own",
                          "/outside/acct/sub", "/outside/acct/sub/f", "/home", "/home/u", kStash}) {
      outside_nodes.insert(fs_.Find(p));
    }
    for (const std::string& p : OutsideFiles()) outside_nodes.insert(fs_.Find(p));
    // Nodes of the tree that also have a name outside it are outside.
    std::map<int, uint32_t> protected_owners;
    for (int n = 1; n < fs_.NodeCount(); ++n) {
      if (tree_nodes.count(n) == 0 || outside_nodes.count(n) != 0) protected_owners[n] = fs_.NodeOwner(n);
    }
    const bool nothing_to_refuse = NothingToRefuse();
    const std::string before = Describe(initial);

    std::string thrown;
    const MaybeFailure result = Run(false, &thrown);

    std::string problems;
    for (const auto& p : protected_owners) {
      if (fs_.NodeOwner(p.first) != p.second) {
        problems += "outside node " + std::to_string(p.first) + " (" + NamesOf(p.first, initial) + ") now " +
                    OwnerName(fs_.NodeOwner(p.first)) + ", was " + OwnerName(p.second) + "\n";
      }
    }
    if (!thrown.empty()) {
      problems += "a call on a descriptor that is not open (" + thrown + ")\n";
    } else if (result) {
      const PathFailure* path = result->AsPath();
      const std::string top = kTop;
      if (!path || (path->Path != top && path->Path.compare(0, top.size() + 1, top + "/") != 0)) {
        problems += "a failure that names no entry of the tree: " + FailureText(*result) + "\n";
      }
      if (nothing_to_refuse && made_.empty()) {
        problems += "nothing to refuse and nothing moved, yet: " + FailureText(*result) + "\n";
      }
    } else {
      for (const auto& e : initial) {
        if (!Stayed(e.first)) continue;
        const int now = fs_.Find(e.first);
        if (now != e.second) {
          problems += "generator: " + e.first + " is another node though no move touched it\n";
        } else if (fs_.NodeOwner(now) != kAccount) {
          problems += "success, yet " + e.first + " is " + OwnerName(fs_.NodeOwner(now)) + "'s\n";
        }
      }
    }
    if (thrown.empty() && fs_.open_now != 0) problems += std::to_string(fs_.open_now) + " descriptors left open\n";
    if (problems.empty()) return "";
    return problems + "result: " + (result ? FailureText(*result) : std::string("success")) + "\n" + before +
           Made();
  }

  // Runs the ownership change, as fs.grantWriteAccess does or (`in_order`)
  // with each directory changed before its entries, making the moves and
  // the other run's change at their calls; answers its result, or sets
  // `*thrown`.
  MaybeFailure Run(bool in_order, std::string* thrown) {
    if (initial_owners_.empty()) {
      for (int n = 0; n < fs_.NodeCount(); ++n) initial_owners_.push_back(n == 0 ? 0 : fs_.NodeOwner(n));
    }
    calls_ = 0;
    uint32_t opens = 0;
    fs_.on_call = [&](const std::string& call) {
      // Counted in opens, which both orders make alike.
      if (call.compare(0, 4, "open") == 0 && opens++ == limit_from_) fs_.open_limit = open_limit_;
      if (!give_.dir.empty() && !given_ && GivesNow(call)) Give(call);
      Cycle();
      for (const Move& m : moves_) {
        if (m.aimed ? given_ && given_at_ + m.at == calls_ : m.at == calls_) Make(m, call);
      }
      Observe(call);
      ++calls_;
    };
    MaybeFailure result;
    try {
      result = in_order ? GrantInOrder() : GrantWriteAccess(fs_, kTop, "u", true);
    } catch (const std::exception& e) {
      // The substitute's answer to a descriptor that is not open.
      *thrown = e.what();
    }
    fs_.on_call = nullptr;
    fs_.open_limit = -1;
    succeeded_ = !result && thrown->empty();
    result_ = result;
    return result;
  }

  // For a case in which nobody moves, run by Check, against `order`, decoded
  // from the same bytes and run in order: "" when the document is the same
  // and every owner is, but below a directory whose own change is the
  // failure, which may be the account's where `order` left them.
  std::string AgainstOrder(Case& order) {
    std::string thrown;
    const MaybeFailure theirs = order.Run(true, &thrown);
    std::string problems;
    if (!thrown.empty()) problems += "in order: a call on a descriptor that is not open (" + thrown + ")\n";
    const std::string mine_text = result_ ? FailureText(*result_) : "success";
    const std::string their_text = theirs ? FailureText(*theirs) : "success";
    if (mine_text != their_text) problems += "document: " + mine_text + "; in order: " + their_text + "\n";
    std::set<int> below;
    const std::string failed = FailedDirectory();
    for (const auto& e : initial_) {
      if (!failed.empty() && Inside(e.first, failed)) below.insert(e.second);
    }
    if (order.fs_.NodeCount() != fs_.NodeCount()) problems += "generator: the two runs have different nodes\n";
    for (int n = 1; n < fs_.NodeCount() && n < order.fs_.NodeCount(); ++n) {
      const uint32_t mine = fs_.NodeOwner(n), in_order = order.fs_.NodeOwner(n);
      if (mine == in_order) continue;
      if (below.count(n) != 0 && mine == kAccount && in_order == initial_owners_[static_cast<size_t>(n)]) continue;
      problems += "node " + std::to_string(n) + " (" + NamesOf(n, initial_) + ") " + OwnerName(mine) +
                  "'s, in order " + OwnerName(in_order) + "'s\n";
    }
    if (problems.empty()) return "";
    return problems + Describe(initial_);
  }

  // The case as text: the flags, the tree and the moves that were made.
  std::string Describe(const std::map<std::string, int>& tree) const {
    std::string out = std::string("report_kinds=") + (fs_.report_kinds ? "1" : "0") +
                      " coarse_times=" + (fs_.coarse_times ? "1" : "0") + " old_tree=" + (fs_.now ? "1" : "0") +
                      " open_special_files=" + (fs_.open_special_files ? "1" : "0") +
                      " open_limit=" + std::to_string(open_limit_) + " from call " + std::to_string(limit_from_) +
                      " macos=" + (EntriesGrantRemoval() ? "1" : "0") +
                      " enforces_ownership=" + (fs_.enforces_ownership ? "1" : "0") +
                      " tidy=" + (tidy_ ? "1" : "0") + " quiet=" + (quiet_ ? "1" : "0") + "\n" + injected_;
    if (!mounted_.empty()) out += "  " + mounted_ + " is a file system that enforces no ownership\n";
    if (!give_.dir.empty()) {
      out += "  another run gives " + give_.dir + " away " +
             (give_.nth < 0 ? "at call " + std::to_string(give_.at)
                            : "at the examination of its entry " + std::to_string(give_.nth)) +
             " (how " + std::to_string(give_.how) + ")\n";
    }
    for (const auto& e : tree) {
      const auto k = kinds_.find(e.first);
      out += "  " + e.first + " " + (k == kinds_.end() ? "?" : KindName(k->second)) + " node " +
             std::to_string(e.second) + " " + OwnerName(fs_.NodeOwner(e.second));
      if (IsDirKind(k == kinds_.end() ? kFile : k->second) && RootAloneNow(e.first)) out += " root-alone";
      const auto extra = notes_.find(e.first);
      if (extra != notes_.end()) out += " " + extra->second;
      out += "\n";
    }
    return out;
  }

  // What the last Check saw.
  bool Succeeded() const { return succeeded_; }
  bool Failed() const { return result_.has_value(); }
  bool Quiet() const { return quiet_; }
  bool EnforcesOwnership() const { return fs_.enforces_ownership; }
  // A file system that enforces no ownership mounted in the tree.
  bool HoldsAMount() const { return !mounted_.empty(); }
  // Directories of the tree as built that only root may write.
  size_t RootAloneDirectories() const { return root_alone_dirs_; }
  // Directories changed after an entry of theirs was examined.
  size_t ChangedAfterEntries() const { return after_entries_.size(); }
  // A directory given away while entries of it that the walk examined
  // waited for its second look; the account moved in it after that.
  bool GivenAwayMidBatch() const { return given_mid_batch_; }
  bool MovedInGivenAway() const { return moved_in_given_; }
  // A directory changed between examinations of its entries: its change
  // made at once, when descriptors ran short.
  bool VisitedEarly() const { return !early_.empty(); }
  // The failure is the owner change of a directory made after its entries.
  bool DirectoryFailedAfterEntries() const {
    const std::string d = FailedDirectory();
    return !d.empty() && after_entries_.count(d) != 0;
  }
  size_t MovesMade() const { return made_.size(); }
  uint32_t Calls() const { return calls_; }
  bool ReportKinds() const { return fs_.report_kinds; }
  bool OpensSpecialFiles() const { return fs_.open_special_files; }
  bool WatchOrdered() const { return fs_.kind == platform::SystemKind::Linux; }
  // macOS's rule: an entry's own access list may grant its removal.
  bool EntriesGrantRemoval() const { return fs_.kind == platform::SystemKind::Macos; }
  bool HoldsLinkedDirectory() const { return linked_dir_; }
  size_t Entries() const { return model_.size(); }

 private:
  void Layout(uint32_t top_owner) {
    fs_.accounts["u"] = kAccount;
    fs_.AddDir("/outside");
    fs_.AddFile("/outside/root");
    fs_.AddFile("/outside/third", kThird);
    fs_.AddFile("/outside/own", kAccount);
    fs_.AddDevice("/outside/dev");
    fs_.AddSocket("/outside/sock");
    fs_.AddDir("/outside/dir");
    fs_.AddFile("/outside/dir/x");
    fs_.AddDir("/outside/acct", kAccount);
    fs_.AddFile("/outside/acct/own", kAccount);
    fs_.AddDir("/outside/acct/sub");
    fs_.AddFile("/outside/acct/sub/f");
    fs_.AddDir("/home");
    fs_.AddDir("/home/u", kAccount);
    fs_.AddDir(kStash, kAccount);
    fs_.AddDir(kTop, top_owner);
    model_[kTop] = kDir;
    kinds_[kTop] = kDir;
  }

  // The tree as an installer leaves it: each second name, device and socket
  // in it a file of root's instead, so that walks go further.
  void Tidy() {
    for (auto& e : kinds_) {
      if (e.second != kHardLinkOut && e.second != kHardLinkIn && e.second != kDevice && e.second != kSocket) continue;
      fs_.Remove(e.first);
      fs_.AddFile(e.first, 0);
      e.second = kFile;
      model_[e.first] = kFile;
      notes_.erase(e.first);
    }
    tidy_ = true;
  }

  // Who may write the directory `dir`, read for each: as built, or root's
  // alone, or root's with others who may, or the account's.
  void WhoWrites(Choices& ch, const std::string& dir) {
    using P = platform::AccessEntry;
    switch (ch.Below(8)) {
      case 3:
      case 4: fs_.Chown(dir, 0); break;
      case 5: fs_.Chown(dir, kAccount); break;
      case 6:
        fs_.Chown(dir, 0);
        fs_.Chmod(dir, ch.Chance(1, 2) ? 0775 : 01777);
        notes_[dir] += fs_.Mode(dir) == 0775 ? "mode 0775" : "mode 1777";
        break;
      case 7: {
        fs_.Chown(dir, 0);
        // Entries that let someone else write it, and (the last two) some
        // that do not: a deny entry, and the right to remove the directory
        // itself, which is its parent's concern.
        static const P grants[] = {Grant(P::kUser, kAccount, true, platform::kAddFile | platform::kDeleteChild),
                                   Grant(P::kGroup, 20, true, platform::kAddSubdirectory),
                                   Grant(P::kUser, kThird, true, platform::kWriteSecurity),
                                   Grant(P::kUnknown, 0, true, platform::kTakeOwnership),
                                   Grant(P::kUser, kAccount, false, kWriterRights),
                                   Grant(P::kUser, kAccount, true, platform::kDelete)};
        SetAccessList(dir, {grants[ch.Below(6)]});
        break;
      }
      default: break;
    }
  }

  void SetAccessList(const std::string& path, std::vector<platform::AccessEntry> list) {
    const int node = fs_.Find(path);
    for (const platform::AccessEntry& e : list) {
      notes_[path] += std::string(notes_[path].empty() ? "" : " ") + (e.Tag == platform::kAllowEntry ? "allow " : "deny ") +
                      (e.Who == platform::AccessEntry::kUser    ? OwnerName(e.Id)
                       : e.Who == platform::AccessEntry::kGroup ? "group " + std::to_string(e.Id)
                                                                : std::string("unknown")) +
                      " rights " + std::to_string(e.Rights);
    }
    fs_.SetAccessList(path, list);
    acls_[node] = std::move(list);
  }

  void Inject(const std::string& call, int err) {
    fs_.failures[call].push_back(err);
    injected_ += "  " + call + " fails with " + std::to_string(err) + "\n";
  }

  // A directory's own owner change that fails (immutable, over quota), a
  // file's, and the look at a directory's volume or access list.
  void InjectFailures(Choices& ch) {
    const std::string to_account = " " + std::to_string(kAccount);
    if (ch.Chance(1, 3)) {
      const std::string& d = dirs_[ch.Below(static_cast<uint32_t>(dirs_.size()))];
      Inject("fchown " + d + to_account, ch.Chance(1, 2) ? EPERM : EDQUOT);
    }
    if (ch.Chance(1, 4) && !files_.empty()) {
      Inject("fchown " + files_[ch.Below(static_cast<uint32_t>(files_.size()))] + to_account, EIO);
    }
    if (ch.Chance(1, 8)) {
      const std::string& d = dirs_[ch.Below(static_cast<uint32_t>(dirs_.size()))];
      if (ch.Chance(1, 2)) {
        // A volume that cannot be asked answers so every time: the walk
        // asks it at each look and for each device, as often in one order
        // of changes as in the other.
        fs_.always_fails["volume " + d] = EIO;
        injected_ += "  volume " + d + " always fails with " + std::to_string(EIO) + "\n";
      } else {
        Inject("acl " + d, EIO);
      }
    }
    // The top's listing refused (EACCES), after its own change.
    if (ch.Chance(1, 16)) {
      fs_.SetUnreadable(kTop);
      injected_ += "  the top is unreadable\n";
    }
  }

  // The account's moves aimed at one directory of root's, and what lets it
  // make them there: one that only root may write is given away by another
  // run first, or (macOS) holds an entry whose own rights let the account
  // take it out; one the account may write already is attacked as the walk
  // lists it.
  void PlanAimed(Choices& ch) {
    std::vector<std::string> roots;
    for (const std::string& d : dirs_) {
      if (fs_.Owner(d) == 0) roots.push_back(d);
    }
    if (roots.empty() || !ch.Chance(1, 2)) return;
    // The top most often: every walk enters it; or the file system mounted
    // in the tree.
    if (!mounted_.empty() && ch.Chance(1, 2)) {
      give_.dir = mounted_;
    } else {
      give_.dir = roots.front() == kTop && ch.Chance(1, 2) ? roots.front()
                                                           : roots[ch.Below(static_cast<uint32_t>(roots.size()))];
    }
    give_.at = ch.Below(32);
    if (ch.Chance(3, 4)) give_.nth = 1 + static_cast<int>(ch.Below(2));
    give_.how = !RootAloneNow(give_.dir)                          ? GiveAway::kWritable
                : EntriesGrantRemoval() && ch.Chance(1, 2)     ? GiveAway::kEntryRights
                                                                : ch.Below(4);
    // First an unlink left under way, of a second name of a file outside
    // renamed over the entry the walk examines as the directory is given
    // away, or over the first it examines in one the account may write; or
    // (kEntryRights) of root's second name of a file of another owner, who
    // may let the account take it out, first in the directory's order: a
    // count lowered while the name is still found is what only the full
    // form, or the directory's second look, can tell.
    Move first;
    first.at = 0;
    first.op = 9;
    first.a = 0;
    first.b = ch.Below(256);
    first.c = ch.Below(2);
    first.aimed = true;
    first.pick = give_.how == GiveAway::kWritable ? kFirstEntry : kExaminedEntry;
    if (give_.how == GiveAway::kEntryRights) {
      const std::string path = give_.dir + "/0";
      const std::string& of = ch.Chance(1, 2) ? OutsideFiles()[1] : OutsideFiles()[2];
      fs_.AddHardLink(path, of);
      model_[path] = kHardLinkOut;
      kinds_[path] = kHardLinkOut;
      notes_[path] = "= " + of;
      first.op = 8;
      first.path = path;
    }
    moves_.push_back(first);
    static const uint32_t ops[] = {9, 9, 8, 8, 0, 4, 7, 1, 5};
    for (uint32_t n = ch.Below(3), i = 0; i < n; ++i) {
      Move m;
      m.at = ch.Chance(1, 2) ? ch.Below(3) : ch.Below(24);
      m.op = ops[ch.Below(9)];
      m.a = ch.Below(256);
      m.b = ch.Below(256);
      m.c = ch.Below(256);
      m.aimed = true;
      moves_.push_back(m);
    }
  }

  static uint32_t OwnerOf(Choices& ch) {
    switch (ch.Below(3)) {
      case 0: return 0;
      case 1: return kAccount;
      default: return kThird;
    }
  }

  void BuildDir(Choices& ch, const std::string& dir, int depth) {
    std::vector<std::string> pool = {"a", "b", "c", "d", "e", "f", "g", "h"};
    const uint32_t n = ch.Below(depth == 0 ? 9 : 6);
    for (uint32_t i = 0; i < n; ++i) {
      const size_t pick = ch.Below(static_cast<uint32_t>(pool.size()));
      const std::string path = dir + "/" + pool[pick];
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(pick));
      // Mostly what an ordinary tree holds, so that walks get past the first
      // entry to refuse.
      static const Kind weighted[] = {kDir,      kDir,   kDir,        kFile,       kFile,  kFile,
                                      kFile,     kUnreadableDir, kHardLinkOut, kHardLinkOut, kHardLinkIn,
                                      kLinkIn,   kLinkOut, kSocket,   kSocket,     kFifo,  kDevice, kDevice};
      Kind kind = weighted[ch.Below(sizeof weighted / sizeof weighted[0])];
      if (IsDirKind(kind) && depth >= 3) kind = kFile;
      if (kind == kHardLinkIn && files_.empty()) kind = kFile;
      const uint32_t owner = OwnerOf(ch);
      switch (kind) {
        case kDir:
        case kUnreadableDir:
          fs_.AddDir(path, owner);
          if (kind == kUnreadableDir) fs_.SetUnreadable(path);
          break;
        case kFile:
          fs_.AddFile(path, owner);
          files_.push_back(path);
          break;
        case kHardLinkOut: {
          const std::string& of = OutsideFiles()[ch.Below(static_cast<uint32_t>(OutsideFiles().size()))];
          fs_.AddHardLink(path, of);
          notes_[path] = "= " + of;
          break;
        }
        case kHardLinkIn: {
          const std::string& of = files_[ch.Below(static_cast<uint32_t>(files_.size()))];
          fs_.AddHardLink(path, of);
          notes_[path] = "= " + of;
          break;
        }
        case kLinkIn:
        case kLinkOut: {
          const size_t half = LinkTexts().size() / 2;
          const std::string& text =
              LinkTexts()[(kind == kLinkOut ? 0 : half) + ch.Below(static_cast<uint32_t>(half))];
          fs_.AddLink(path, text, owner);
          notes_[path] = "-> " + text;
          break;
        }
        case kSocket: fs_.AddSocket(path, owner); break;
        case kFifo: fs_.AddFifo(path, owner); break;
        case kDevice: fs_.AddDevice(path, owner); break;
        case kKinds: break;
      }
      model_[path] = kind;
      kinds_[path] = kind;
      if (IsDirKind(kind)) BuildDir(ch, path, depth + 1);
    }
  }

  // Every path of the tree now, with its node.
  std::map<std::string, int> Snapshot() const {
    std::map<std::string, int> out;
    for (const auto& e : model_) {
      if (e.first.compare(0, sizeof kTop - 1, kTop) == 0) out[e.first] = fs_.Find(e.first);
    }
    return out;
  }

  std::string NamesOf(int node, const std::map<std::string, int>& tree) const {
    std::string names;
    for (const auto& e : tree) {
      if (e.second == node) names += (names.empty() ? "" : " ") + e.first;
    }
    for (const std::string& p : OutsideFiles()) {
      if (fs_.Find(p) == node) names += (names.empty() ? "" : " ") + p;
    }
    return names.empty() ? "no name in the tree" : names;
  }

  // Whether the tree as built holds nothing the change must refuse: no
  // unreadable directory, no second name of a file not the account's
  // (inside or outside), no device that is not the account's already on a
  // volume that vouches for that, and where sockets cannot be opened, no
  // such socket. A descriptor limit or
  // an injected failure may fail it too.
  bool NothingToRefuse() const {
    if (open_limit_ >= 0 || linked_dir_ || !injected_.empty()) return false;
    std::map<int, int> names;
    for (const auto& e : model_) names[fs_.Find(e.first)]++;
    for (const auto& e : model_) {
      const int node = fs_.Find(e.first);
      const bool mine = fs_.NodeOwner(node) == kAccount;
      switch (e.second) {
        case kUnreadableDir: return false;
        case kHardLinkOut:
          if (!mine) return false;
          break;
        case kFile:
        case kHardLinkIn:
          if (names[node] > 1 && !mine) return false;
          break;
        case kSocket:
          if (!fs_.open_special_files && !mine) return false;
          break;
        case kDevice:
          // Nor the account's own on a volume that does not vouch for it.
          if (!mine || !fs_.enforces_ownership || mounted_nodes_.count(node) != 0) return false;
          break;
        default: break;
      }
    }
    return true;
  }

  // --- who may write what ---

  // Whether `acl` grants someone but root any of `rights`.
  static bool Grants(const std::vector<platform::AccessEntry>& acl, uint64_t rights) {
    for (const platform::AccessEntry& e : acl) {
      if (e.Tag == platform::kAllowEntry && (e.Rights & rights) != 0 && !(e.Who == platform::AccessEntry::kUser && e.Id == 0)) return true;
    }
    return false;
  }
  bool Grants(int node, uint64_t rights) const {
    const auto acl = acls_.find(node);
    return acl != acls_.end() && Grants(acl->second, rights);
  }

  // Whether the kernel lets nobody but root change the names in the
  // directory at `dir`: the volume enforces ownership, and the directory is
  // root's, neither its group nor others may write it, and no access-list
  // entry lets anyone else change its names or who may.
  bool RootAloneNow(const std::string& dir) const {
    if (!fs_.enforces_ownership) return false;
    const int node = fs_.Find(dir);
    if (mounted_nodes_.count(node) != 0) return false;
    return node > 0 && fs_.NodeOwner(node) == 0 && (fs_.Mode(dir) & 022) == 0 && !Grants(node, kWriterRights);
  }
  static std::string ParentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
  // Whether the account may put a name into the directory `dir`.
  bool MayAdd(const std::string& dir) const { return !RootAloneNow(dir); }
  // Whether it may take the name `path` out of its directory: where it may
  // write, or (macOS) where the entry's own rights let it, which its owner
  // may grant unless that is root.
  bool MayRemove(const std::string& path) const {
    if (MayAdd(ParentOf(path))) return true;
    const int node = fs_.Find(path);
    return EntriesGrantRemoval() && node > 0 && (fs_.NodeOwner(node) != 0 || Grants(node, kRemovalRights));
  }
  // Whether it may make the name `path` anew, in place of what is there.
  bool MayPut(const std::string& path) const {
    return MayAdd(ParentOf(path)) && (model_.count(path) == 0 || MayRemove(path));
  }

  // --- the other run ---

  // Whether the walk has examined entries of the directory `dir` that still
  // wait for its second look: of the calls before this one, the last in or
  // on it is the examination of an entry.
  bool InTheMiddleOfABatch(const std::string& dir) const {
    const std::string look = "fstat " + dir, entry = "open " + dir + " ";
    for (auto it = fs_.log.rbegin() + 1; it < fs_.log.rend(); ++it) {
      if (*it == look) return false;
      if (it->compare(0, entry.size(), entry) == 0) return true;
    }
    return false;
  }

  // Whether the other run gives its directory away as `call` begins.
  bool GivesNow(const std::string& call) {
    if (give_.how >= GiveAway::kEntryRights) return call == "opendir " + give_.dir;
    if (give_.nth < 0) return calls_ == give_.at;
    const std::string entry = "open " + give_.dir + " ";
    return call.compare(0, entry.size(), entry) == 0 && examined_in_given_++ == give_.nth;
  }

  void Give(const std::string& call) {
    const std::string& d = give_.dir;
    // Still a directory there, and still root's alone unless it was not.
    const auto there = model_.find(d);
    if (there == model_.end() || !IsDirKind(there->second)) return;
    if (give_.how < GiveAway::kWritable && !RootAloneNow(d)) return;
    given_at_ = calls_;
    given_ = true;
    if (give_.how >= GiveAway::kEntryRights) return;
    given_mid_batch_ = InTheMiddleOfABatch(d);
    std::string what;
    switch (give_.how) {
      case 0:
      case 1:
        fs_.Chown(d, kAccount);
        what = "owner the account";
        break;
      case 2:
        fs_.Chmod(d, fs_.Mode(d) | 020);
        what = "its group may write";
        break;
      default: {
        std::vector<platform::AccessEntry> acl = acls_[fs_.Find(d)];
        acl.push_back(Grant(platform::AccessEntry::kUser, kAccount, true, platform::kAddFile | platform::kDeleteChild));
        SetAccessList(d, acl);
        what = "an access-list entry lets the account write";
        break;
      }
    }
    made_.push_back("  at call " + std::to_string(calls_) + " (" + call + "): another run gave " + d + " away (" +
                    what + ")" + (given_mid_batch_ ? ", in the middle of a batch" : "") + "\n");
  }

  // What the walk does to the directories of the tree as built, from its
  // calls: whether each had an entry examined or changed before its own
  // change, and another examined after that change.
  void Observe(const std::string& call) {
    const size_t space = call.find(' ');
    if (space == std::string::npos) return;
    const std::string op = call.substr(0, space);
    const bool examines = op == "open" || op == "openat" || op == "fstatat";
    std::string path = call.substr(space + 1);
    if (examines) {
      // "open DIR NAME": the entry NAME of DIR.
      const size_t name = path.find(' ');
      if (name != std::string::npos) path[name] = '/';
      path = path.substr(0, path.find(' '));
    } else if (op == "fchown") {
      path = path.substr(0, path.rfind(' '));
      if (dir_set_.count(path) != 0 && changed_.insert(path).second && entered_.count(path) != 0) {
        after_entries_.insert(path);
      }
      return;
    } else {
      return;
    }
    // A directory reopened through "..": the names tell nothing more.
    if (path.find("/..") != std::string::npos) return;
    for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
      const std::string above = path.substr(0, slash);
      if (dir_set_.count(above) == 0) continue;
      if (changed_.count(above) == 0) {
        entered_.insert(above);
      } else if (after_entries_.count(above) != 0) {
        early_.insert(above);
      }
    }
  }

  // The change as the walk makes it with each directory changed before its
  // entries, the visit as fs.grantWriteAccess's.
  MaybeFailure GrantInOrder() {
    const std::pair<int64_t, MaybeFailure> account = getUidByLogin(fs_, "u");
    if (account.second) return account.second;
    const uint32_t uid = static_cast<uint32_t>(account.first);
    ResolvedPath top;
    if (int err = ResolvePath(fs_, kTop, true, &top)) return Failure::Path(PathOp::Chown, kTop, err);
    if (top.Untrusted) return Failure::Path(PathOp::Chown, kTop, EPERM);
    WalkOptions options;
    options.Owner = uid;
    options.Descend = !top.LastIsLink;
    options.RootAloneForm = false;
    const auto visit = [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
      if (failure) return failure;
      const MaybeFailure refused = Failure::Path(PathOp::Chown, e.Path, EPERM);
      if (HandedOverOnlyIfOwned(e.Info, e.InLinkedDirectory)) {
        if (e.Info.Uid != uid) return refused;
        return e.Info.IsDevice && !AskVolumeVouches(fs_, e.Fd >= 0 ? e.Fd : e.At) ? refused : std::nullopt;
      }
      if (NeedsSoleNameCheck(e.Info, uid, e.InLinkedDirectory) && !e.SoleName) return refused;
      if (int err = fs_.ChownFd(e.Fd, uid, platform::kKeepGroup)) return Failure::Path(PathOp::Chown, e.Path, err);
      return std::nullopt;
    };
    return walkTree(fs_, kTop, std::move(top.Entry), visit, options);
  }

  // The directory of the tree as built whose own owner change is the
  // failure, or "".
  std::string FailedDirectory() const {
    if (!result_) return "";
    const PathFailure* p = result_->AsPath();
    if (!p || p->Op != PathOp::Chown || dir_set_.count(p->Path) == 0) return "";
    return p->Path;
  }

  // --- the account's moves ---

  bool Stayed(const std::string& path) const {
    for (const std::string& d : disturbed_) {
      if (path == d || (path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/')) {
        return false;
      }
    }
    return true;
  }

  // Whether `path` lies below the directory `dir`.
  static bool Inside(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
  }

  // The entry at `path` and everything below it leave the model.
  void Forget(const std::string& path) {
    disturbed_.insert(path);
    auto it = model_.lower_bound(path);
    while (it != model_.end() && it->first.compare(0, path.size(), path) == 0 &&
           (it->first.size() == path.size() || it->first[path.size()] == '/')) {
      it = model_.erase(it);
    }
  }

  // Renames the model's entries below `from` to below `to`.
  void Rename(const std::string& from, const std::string& to) {
    std::vector<std::pair<std::string, Kind>> moved;
    for (const auto& e : model_) {
      if (e.first == from || (e.first.compare(0, from.size(), from) == 0 && e.first.size() > from.size() &&
                              e.first[from.size()] == '/')) {
        moved.push_back({to + e.first.substr(from.size()), e.second});
      }
    }
    for (const auto& m : moved) {
      // An unlink under way goes with its directory.
      const std::string was = from + m.first.substr(to.size());
      if (going_.erase(was) != 0) going_.insert(m.first);
      for (auto& c : cycling_) {
        if (c.first == was) c.first = m.first;
      }
    }
    Forget(from);
    for (const auto& m : moved) model_[m.first] = m.second;
  }

  // Makes room at `path`: a directory goes to the stash (it may not be
  // empty), anything else is unlinked.
  void Clear(const std::string& path) {
    auto it = model_.find(path);
    if (it == model_.end()) return;
    disturbed_.insert(path);
    if (IsDirKind(it->second)) {
      const std::string to = std::string(kStash) + "/" + std::to_string(stashed_++);
      fs_.Move(path, to);
      Rename(path, to);
    } else {
      fs_.Remove(path);
      Forget(path);
    }
  }

  // The names of the tree, or (`within`) those in that directory.
  std::vector<std::string> TreeEntries(bool with_top, const std::string& within = "") const {
    std::vector<std::string> out;
    for (const auto& e : model_) {
      if (e.first.compare(0, sizeof kTop - 1, kTop) != 0) continue;
      if (!with_top && e.first == kTop) continue;
      if (going_.count(e.first) != 0) continue;
      if (!within.empty() && ParentOf(e.first) != within) continue;
      out.push_back(e.first);
    }
    return out;
  }

  // An entry of the tree other than the top, or a new name in one of its
  // directories (or in `within` alone); "" when there is none (the top is a
  // link now).
  std::string Target(uint32_t r, const std::string& within = "") const {
    std::vector<std::string> out = TreeEntries(false, within);
    for (const auto& e : model_) {
      if (!IsDirKind(e.second) || e.first.compare(0, sizeof kTop - 1, kTop) != 0) continue;
      if (!within.empty() && e.first != within) continue;
      for (const char* n : {"a", "b", "c", "h", "z"}) {
        const std::string p = e.first + "/" + n;
        if (model_.count(p) == 0 && going_.count(p) == 0) out.push_back(p);
      }
    }
    return out.empty() ? "" : out[r % out.size()];
  }

  void Note(const Move& m, const std::string& call, const std::string& what) {
    made_.push_back("  at call " + std::to_string(calls_) + " (" + call + "): " + what + "\n");
    if (m.aimed) moved_in_given_ = true;
  }

  // The entry other than a directory that the move `m`, made as `call`
  // begins, takes from `entries`; "" when there is none.
  std::string Picked(const Move& m, const std::string& call, const std::vector<std::string>& entries) const {
    std::vector<std::string> names;
    for (const std::string& p : entries) {
      if (!IsDirKind(model_.at(p))) names.push_back(p);
    }
    std::string path;
    if (!m.path.empty()) {
      path = m.path;
    } else if (m.pick == kExaminedEntry) {
      // "open DIR NAME"
      const std::string prefix = "open " + give_.dir + " ";
      if (call.compare(0, prefix.size(), prefix) == 0) path = give_.dir + "/" + call.substr(prefix.size());
    } else if (m.pick == kFirstEntry && !names.empty()) {
      path = names.front();
    }
    if (path.empty() && !names.empty()) path = names[m.a % names.size()];
    if (model_.count(path) == 0 || going_.count(path) != 0 || IsDirKind(model_.at(path))) return "";
    return path;
  }

  // Makes the move, where the kernel lets the account: a name is put only
  // where it may add one and replaces only what it may take away.
  void Make(const Move& m, const std::string& call) {
    // A move aimed at the directory given away waits for that.
    if (m.aimed && (!given_ || model_.count(give_.dir) == 0)) return;
    const std::string within = m.aimed ? give_.dir : "";
    const std::vector<std::string> entries = TreeEntries(false, within);
    switch (m.op) {
      case 0: {  // a hard link renamed over an entry, or put at a new name
        const std::string to = Target(m.a, within);
        std::vector<std::string> sources = OutsideFiles();
        for (const auto& e : model_) {
          if (!IsDirKind(e.second) && e.second != kLinkIn && e.second != kLinkOut && going_.count(e.first) == 0) {
            sources.push_back(e.first);
          }
        }
        const std::string from = sources[m.b % sources.size()];
        if (to.empty() || from == to || Inside(from, to) || !MayPut(to)) return;
        Clear(to);
        fs_.AddHardLink(to, from);
        model_[to] = kHardLinkOut;
        disturbed_.insert(to);
        Note(m, call, "hard link " + to + " = " + from);
        return;
      }
      case 1: {  // a link of the account's in its place
        const std::string to = Target(m.a, within);
        if (to.empty() || !MayPut(to)) return;
        const std::string& text = LinkTexts()[m.b % LinkTexts().size()];
        Clear(to);
        fs_.AddLink(to, text, kAccount);
        model_[to] = kLinkOut;
        disturbed_.insert(to);
        Note(m, call, "link " + to + " -> " + text);
        return;
      }
      case 2: {  // a directory of the account's, maybe holding a hard link
        const std::string to = Target(m.a, within);
        if (to.empty() || !MayPut(to)) return;
        Clear(to);
        fs_.AddDir(to, kAccount);
        model_[to] = kDir;
        disturbed_.insert(to);
        std::string what = "directory " + to;
        if (m.c % 2) {
          const std::string& of = OutsideFiles()[m.b % OutsideFiles().size()];
          fs_.AddHardLink(to + "/x", of);
          model_[to + "/x"] = kHardLinkOut;
          what += " holding x = " + of;
        }
        Note(m, call, what);
        return;
      }
      case 3: {  // a socket or FIFO of the account's
        const std::string to = Target(m.a, within);
        if (to.empty() || !MayPut(to)) return;
        Clear(to);
        if (m.b % 2) {
          fs_.AddSocket(to, kAccount);
          model_[to] = kSocket;
        } else {
          fs_.AddFifo(to, kAccount);
          model_[to] = kFifo;
        }
        disturbed_.insert(to);
        Note(m, call, std::string(m.b % 2 ? "socket " : "fifo ") + to);
        return;
      }
      case 4: {  // an entry moved elsewhere in the tree
        if (entries.empty()) return;
        const std::string from = entries[m.a % entries.size()];
        const std::string to = Target(m.b);
        if (to.empty() || to == from || Inside(to, from) || Inside(from, to)) return;
        if (!MayRemove(from) || !MayPut(to)) return;
        Clear(to);
        fs_.Move(from, to);
        Rename(from, to);
        disturbed_.insert(to);
        Note(m, call, "moved " + from + " to " + to);
        return;
      }
      case 5: {  // an entry moved out of the tree
        if (entries.empty()) return;
        const std::string from = entries[m.a % entries.size()];
        if (!MayRemove(from)) return;
        const std::string to = std::string(kStash) + "/" + std::to_string(stashed_++);
        fs_.Move(from, to);
        Rename(from, to);
        Note(m, call, "moved " + from + " out to " + to);
        return;
      }
      case 6: {  // the top moved away, a link or a directory of the account's in its place
        if (model_.count(kTop) == 0 || !IsDirKind(model_[kTop]) || !MayRemove(kTop)) return;
        const std::string to = std::string(kStash) + "/" + std::to_string(stashed_++);
        fs_.Move(kTop, to);
        Rename(kTop, to);
        if (m.b % 2) {
          const std::string& text = LinkTexts()[m.c % 3];
          fs_.AddLink(kTop, text, kAccount);
          model_[kTop] = kLinkOut;
          Note(m, call, std::string("top moved to ") + to + ", link -> " + text + " in its place");
        } else {
          fs_.AddDir(kTop, kAccount);
          model_[kTop] = kDir;
          Note(m, call, std::string("top moved to ") + to + ", a new directory in its place");
        }
        return;
      }
      case 8: {  // an unlink left under way: the count is lower, the name still found
        const std::string path = Picked(m, call, entries);
        if (path.empty() || !MayRemove(path)) return;
        // With another name to link it again by, the name is cycled: made
        // again and its unlink started again whenever a settle completed it.
        std::string other;
        if (m.c % 2) {
          for (const std::string& p : OutsideFiles()) {
            if (fs_.Find(p) == fs_.Find(path)) other = p;
          }
        }
        fs_.StartUnlink(path);
        going_.insert(path);
        disturbed_.insert(path);
        if (!other.empty()) cycling_.push_back({path, other});
        Note(m, call, (other.empty() ? "unlink of " : "link and unlink cycled of ") + path + " under way");
        return;
      }
      case 9: {  // a hard link of a file outside renamed over an entry, its unlink left under way
        const std::string to = Picked(m, call, entries);
        if (to.empty() || !MayPut(to)) return;
        const std::string& from = OutsideFiles()[m.b % OutsideFiles().size()];
        Clear(to);
        fs_.AddHardLink(to, from);
        fs_.StartUnlink(to);
        model_[to] = kHardLinkOut;
        going_.insert(to);
        disturbed_.insert(to);
        if (m.c % 2) cycling_.push_back({to, from});
        Note(m, call, "hard link " + to + " = " + from + ", its unlink under way" + (m.c % 2 ? " and cycled" : ""));
        return;
      }
      default: {  // an entry removed (a directory moved out: it may not be empty)
        if (entries.empty()) return;
        const std::string path = entries[m.a % entries.size()];
        if (!MayRemove(path)) return;
        Clear(path);
        Note(m, call, "removed " + path);
        return;
      }
    }
  }

  // The cycled names whose unlink a settle completed: linked again, and
  // their unlink started again, where the account may still add the name.
  void Cycle() {
    for (const auto& c : cycling_) {
      const size_t slash = c.first.rfind('/');
      const auto dir = model_.find(c.first.substr(0, slash));
      if (dir == model_.end() || !IsDirKind(dir->second) || fs_.Exists(c.first) || !MayAdd(dir->first)) continue;
      fs_.AddHardLink(c.first, c.second);
      fs_.StartUnlink(c.first);
    }
  }

  std::string Made() const {
    if (made_.empty()) return "no moves made\n";
    std::string out = "moves made:\n";
    for (const std::string& m : made_) out += m;
    return out;
  }

  FakeFileSystem fs_;
  int open_limit_ = -1;  // descriptors the system lets the tool hold from call limit_from_ on
  uint32_t limit_from_ = 0;
  bool linked_dir_ = false;  // the tree holds a second name of /outside/acct
  std::map<std::string, Kind> model_;  // every name below the top and in the stash, as it is now
  std::map<std::string, Kind> kinds_;  // the tree as built
  std::map<std::string, std::string> notes_;
  std::vector<std::string> files_;
  std::vector<Move> moves_;
  std::vector<std::string> made_;
  std::set<std::string> disturbed_;  // names some move took, gave or replaced
  std::set<std::string> going_;      // names whose unlink is under way: never reused
  std::vector<std::pair<std::string, std::string>> cycling_;  // name, the outside name it is linked again from
  int stashed_ = 0;
  bool succeeded_ = false;
  uint32_t calls_ = 0;
  // The directories of the tree as built, but the second name of one
  // outside; the access lists the case set, by node; the failures injected.
  std::vector<std::string> dirs_;
  std::set<std::string> dir_set_;
  std::map<int, std::vector<platform::AccessEntry>> acls_;
  std::string injected_;
  GiveAway give_;
  bool quiet_ = false;  // nobody moves
  bool tidy_ = false;   // see Tidy
  // The directory with a file system of its own that enforces no ownership,
  // and the nodes on it.
  static constexpr uint64_t kMountedDevice = 9;
  std::string mounted_;
  std::set<int> mounted_nodes_;
  size_t root_alone_dirs_ = 0;
  bool given_ = false, given_mid_batch_ = false, moved_in_given_ = false;
  uint32_t given_at_ = 0;           // the call the other run gave its directory away at
  int examined_in_given_ = 0;       // examinations of entries of that directory so far
  // Directories with an entry examined before their own change, changed,
  // changed after an entry's examination, and examined in after that.
  std::set<std::string> entered_, changed_, after_entries_, early_;
  std::map<std::string, int> initial_;     // the tree when the run began
  std::vector<uint32_t> initial_owners_;   // by node
  MaybeFailure result_;
};

// The whole check of one input: "" when the promise held, and for a case in
// which nobody moves, the documents and owners were those of the order.
inline std::string CheckInput(const uint8_t* data, size_t size) {
  Case c(data, size);
  std::string problem = c.Check();
  if (problem.empty() && c.Quiet()) {
    Case order(data, size);
    problem = c.AgainstOrder(order);
  }
  return problem;
}

}  // namespace hostile_tree
