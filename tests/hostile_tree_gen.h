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
// root's. The input running out reads as zeros: no more entries, no more
// moves.
//
// The promise, checked after fs.grantWriteAccess --recursive on the top:
// - nothing outside the tree changes owner;
// - the result is success or a failure naming the top or an entry below it;
// - on success, every entry that stayed in the tree throughout is the
//   account's;
// - a tree with nothing to refuse, left alone, is handed over.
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

// One move of the account, made when the tool's call number `at` begins.
struct Move {
  uint32_t at;
  uint32_t op, a, b, c;  // raw choices, read against the tree as it is then
};

constexpr uint64_t kSecondNs = 1000000000u;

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
      fs_.watch_ordered = false;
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
  }

  // Runs the ownership change and answers what broke the promise, with the
  // case to reproduce it; "" when it held.
  std::string Check() {
    const std::map<std::string, int> initial = Snapshot();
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

    calls_ = 0;
    fs_.on_call = [&](const std::string& call) {
      if (calls_ == limit_from_) fs_.open_limit = open_limit_;
      Cycle();
      for (const Move& m : moves_) {
        if (m.at == calls_) Make(m, call);
      }
      ++calls_;
    };
    MaybeFailure result;
    std::string thrown;
    try {
      result = GrantWriteAccess(fs_, kTop, "u", true);
    } catch (const std::exception& e) {
      // The substitute's answer to a descriptor that is not open.
      thrown = e.what();
    }
    fs_.on_call = nullptr;
    fs_.open_limit = -1;
    succeeded_ = !result && thrown.empty();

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

  // The case as text: the flags, the tree and the moves that were made.
  std::string Describe(const std::map<std::string, int>& tree) const {
    std::string out = std::string("report_kinds=") + (fs_.report_kinds ? "1" : "0") +
                      " coarse_times=" + (fs_.coarse_times ? "1" : "0") + " old_tree=" + (fs_.now ? "1" : "0") +
                      " open_special_files=" + (fs_.open_special_files ? "1" : "0") +
                      " open_limit=" + std::to_string(open_limit_) + " from call " + std::to_string(limit_from_) +
                      " watch_ordered=" + (fs_.watch_ordered ? "1" : "0") +
                      "\n";
    for (const auto& e : tree) {
      const auto k = kinds_.find(e.first);
      out += "  " + e.first + " " + (k == kinds_.end() ? "?" : KindName(k->second)) + " node " +
             std::to_string(e.second) + " " + OwnerName(fs_.NodeOwner(e.second));
      const auto extra = notes_.find(e.first);
      if (extra != notes_.end()) out += " " + extra->second;
      out += "\n";
    }
    return out;
  }

  // What the last Check saw.
  bool Succeeded() const { return succeeded_; }
  size_t MovesMade() const { return made_.size(); }
  uint32_t Calls() const { return calls_; }
  bool ReportKinds() const { return fs_.report_kinds; }
  bool OpensSpecialFiles() const { return fs_.open_special_files; }
  bool WatchOrdered() const { return fs_.watch_ordered; }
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
  // (inside or outside), no device that is not the account's already, and
  // where sockets cannot be opened, no such socket. A descriptor limit may
  // fail it too.
  bool NothingToRefuse() const {
    if (open_limit_ >= 0 || linked_dir_) return false;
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
          if (!mine) return false;
          break;
        default: break;
      }
    }
    return true;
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

  std::vector<std::string> TreeEntries(bool with_top) const {
    std::vector<std::string> out;
    for (const auto& e : model_) {
      if (e.first.compare(0, sizeof kTop - 1, kTop) != 0) continue;
      if (!with_top && e.first == kTop) continue;
      if (going_.count(e.first) != 0) continue;
      out.push_back(e.first);
    }
    return out;
  }

  // An entry of the tree other than the top, or a new name in one of its
  // directories; "" when there is none (the top is a link now).
  std::string Target(uint32_t r) const {
    std::vector<std::string> out = TreeEntries(false);
    for (const auto& e : model_) {
      if (!IsDirKind(e.second) || e.first.compare(0, sizeof kTop - 1, kTop) != 0) continue;
      for (const char* n : {"a", "b", "c", "h", "z"}) {
        const std::string p = e.first + "/" + n;
        if (model_.count(p) == 0 && going_.count(p) == 0) out.push_back(p);
      }
    }
    return out.empty() ? "" : out[r % out.size()];
  }

  void Note(const Move& m, const std::string& call, const std::string& what) {
    made_.push_back("  at call " + std::to_string(m.at) + " (" + call + "): " + what + "\n");
  }

  void Make(const Move& m, const std::string& call) {
    const std::vector<std::string> entries = TreeEntries(false);
    switch (m.op) {
      case 0: {  // a hard link renamed over an entry, or put at a new name
        const std::string to = Target(m.a);
        std::vector<std::string> sources = OutsideFiles();
        for (const auto& e : model_) {
          if (!IsDirKind(e.second) && e.second != kLinkIn && e.second != kLinkOut && going_.count(e.first) == 0) {
            sources.push_back(e.first);
          }
        }
        const std::string from = sources[m.b % sources.size()];
        if (to.empty() || from == to || Inside(from, to)) return;
        Clear(to);
        fs_.AddHardLink(to, from);
        model_[to] = kHardLinkOut;
        disturbed_.insert(to);
        Note(m, call, "hard link " + to + " = " + from);
        return;
      }
      case 1: {  // a link of the account's in its place
        const std::string to = Target(m.a);
        if (to.empty()) return;
        const std::string& text = LinkTexts()[m.b % LinkTexts().size()];
        Clear(to);
        fs_.AddLink(to, text, kAccount);
        model_[to] = kLinkOut;
        disturbed_.insert(to);
        Note(m, call, "link " + to + " -> " + text);
        return;
      }
      case 2: {  // a directory of the account's, maybe holding a hard link
        const std::string to = Target(m.a);
        if (to.empty()) return;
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
        const std::string to = Target(m.a);
        if (to.empty()) return;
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
        const std::string to = std::string(kStash) + "/" + std::to_string(stashed_++);
        fs_.Move(from, to);
        Rename(from, to);
        Note(m, call, "moved " + from + " out to " + to);
        return;
      }
      case 6: {  // the top moved away, a link or a directory of the account's in its place
        if (model_.count(kTop) == 0 || !IsDirKind(model_[kTop])) return;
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
        std::vector<std::string> names;
        for (const std::string& p : entries) {
          if (!IsDirKind(model_[p])) names.push_back(p);
        }
        if (names.empty()) return;
        const std::string path = names[m.a % names.size()];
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
      default: {  // an entry removed (a directory moved out: it may not be empty)
        if (entries.empty()) return;
        const std::string path = entries[m.a % entries.size()];
        Clear(path);
        Note(m, call, "removed " + path);
        return;
      }
    }
  }

  // The cycled names whose unlink a settle completed: linked again, and
  // their unlink started again.
  void Cycle() {
    for (const auto& c : cycling_) {
      const size_t slash = c.first.rfind('/');
      const auto dir = model_.find(c.first.substr(0, slash));
      if (dir == model_.end() || !IsDirKind(dir->second) || fs_.Exists(c.first)) continue;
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
};

// The whole check of one input: "" when the promise held.
inline std::string CheckInput(const uint8_t* data, size_t size) { return Case(data, size).Check(); }

}  // namespace hostile_tree
