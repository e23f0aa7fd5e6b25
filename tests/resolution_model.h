// A model of who may change what, for path resolution: random worlds made by
// a log of actions, each by root, the receiving account or a third account
// and each allowed only what the kernel allows that actor, mirrored into the
// substitute file system; a random path resolved there, with more of the
// account's actions made at random calls of the resolution; and the promise
// a trusted answer keeps (docs/security.md, "The resolution's invariant"),
// checked against worlds replayed from part of the log. Shared by the unit
// test (fixed seeds, and the attacks written out as logs) and the fuzz
// target (libFuzzer's inputs).
//
// The world is the model's own: its resolution of a path is written here
// from the system's rules, apart from the resolver under test, and an
// object's identity is the action that made it, so that the same object can
// be found in a world replayed without some actors.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "failure_text.h"
#include "fake_fs.h"
#include "ownership/hand_over.h"
#include "ownership/resolve_path.h"
#include "ownership/root_alone.h"

namespace resolution_model {

constexpr uint32_t kRoot = 0;
constexpr uint32_t kAccount = 501;  // the receiving account
constexpr uint32_t kThird = 4242;   // neither root nor the receiver

inline std::string ActorName(uint32_t uid) {
  return uid == kRoot ? "root" : uid == kAccount ? "account" : uid == kThird ? "third" : std::to_string(uid);
}

// Numbers read from the input, a byte at a time; 0 once it is used up.
class Choices {
 public:
  Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t Below(uint32_t n) {
    if (n <= 1) return 0;
    uint32_t v = pos_ < size_ ? data_[pos_++] : 0u;
    if (n > 256) v = v << 8 | (pos_ < size_ ? data_[pos_++] : 0u);
    return v % n;
  }
  bool Chance(uint32_t num, uint32_t den) { return Below(den) >= den - num; }
  bool Done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Whose rules the kernel keeps.
struct Rules {
  // Any account may hard-link what it can reach, a symbolic link included
  // (macOS); otherwise only root and the owner (Linux with protected hard
  // links, the distributions' default).
  bool anyone_hard_links = false;
  // Directories may carry access-list entries that let an account add and
  // remove names whatever the mode says (macOS).
  bool access_lists = false;
  // Moving a directory to another parent also needs write access to the
  // directory itself, whose ".." entry is rewritten (Linux); XNU asks only
  // for the two parents. The sticky bit is the same on both: only root, the
  // directory's owner and the entry's may remove or rename the entry.
  bool moved_dir_needs_its_write = true;
};

// The rules of each system the model knows.
inline Rules LinuxRules() { return Rules(); }
inline Rules MacosRules() {
  Rules r;
  r.anyone_hard_links = true;
  r.access_lists = true;
  r.moved_dir_needs_its_write = false;
  return r;
}

// kGive: another run of the tool as root hands a directory over to the
// account (made only during a hand-over, never in a log). kMount: root
// mounts, as a new directory, a volume the account made (a disk image in a
// file of its own): the owners and modes stored there are the account's
// word, and the account may change anything on it around the kernel.
enum ActionKind {
  kMkdir, kFile, kSymlink, kHardLink, kRename, kExchange, kRemove, kAllow, kGive, kMount, kActionKinds
};

// One action of the log. Paths are absolute and name directories by their
// names only (no links), as the actor typed them.
struct Action {
  uint32_t actor = kRoot;
  ActionKind kind = kMkdir;
  std::string path;   // what is made, moved, removed or given an entry
  std::string other;  // a hard link's existing name, a rename's or exchange's destination
  std::string text;   // a link's text
  uint32_t owner = kRoot;  // of what root makes (others make their own)
  uint32_t mode = 0755;    // of a directory
  bool staff = false;      // a directory's group holds every account; otherwise only its owner
  uint32_t grantee = 0;    // of an access-list entry
};

// A world: objects, each known by the index of the action that made it.
class World {
 public:
  enum Type { kDir, kFileType, kLink };
  struct Obj {
    Type type = kDir;
    uint32_t uid = kRoot;
    uint32_t mode = 0755;
    bool staff = false;
    std::set<uint32_t> allowed;  // access-list entries granting add and remove
    std::string text;
    uint32_t maker = kRoot;              // who made it, whoever it was made for
    int parent = -1;                     // of a directory
    std::map<std::string, int> entries;  // of a directory
    int volume = 0;      // 0: the system's own; otherwise the kMount that made the account's volume
    bool mount = false;  // the root of that volume, which stays where it was mounted
  };
  static constexpr int kTheRoot = -1;  // the root's identity, made by no action

  explicit World(const Rules& rules) : rules_(rules) { objs_[kTheRoot] = Obj{}; }

  // From now on root acts only on what root made, and the third account on
  // what it or root made; neither moves what it does not own, and root puts
  // nothing in the third account's directories: so that a world without
  // some actors is still the one the others laid (nothing of it rests on
  // objects left out), what the account did stays where it could reach it,
  // and what is root's stands nowhere the third account alone decides. The
  // account acts on anything the kernel lets it.
  void KeepActorsApart() { apart_ = true; }

  // Applies the action made as number `index` of the log when the kernel
  // would let its actor make it; answers whether it did.
  bool Apply(int index, const Action& a) {
    effect_ = Effect();
    actor_ = a.actor;
    int dir = -1, obj = -1;
    std::string name;
    switch (a.kind) {
      case kMkdir:
      case kFile:
      case kSymlink:
      case kMount: {
        if (!Parent(a.path, &dir, &name) || Has(dir, name) || !MayAdd(a.actor, dir)) return false;
        if (a.kind == kMount && a.actor != kRoot) return false;
        Obj o;
        o.type = a.kind == kMkdir || a.kind == kMount ? kDir : a.kind == kFile ? kFileType : kLink;
        // On its own volume the account stores whatever owner it likes.
        o.uid = a.actor == kRoot || Unbound(a.actor, dir) ? a.owner : a.actor;
        o.mode = o.type == kDir ? a.mode : 0644;
        o.volume = a.kind == kMount ? index : objs_[dir].volume;
        o.mount = a.kind == kMount;
        o.staff = a.staff;
        o.text = a.text;
        o.maker = a.actor;
        if (!Touches(a.actor, dir)) return false;
        Create(index, o);
        Set(dir, name, index);
        return true;
      }
      case kHardLink: {
        if (!Lookup(a.other, &obj) || objs_[obj].type == kDir) return false;
        if (!Parent(a.path, &dir, &name) || Has(dir, name) || !MayAdd(a.actor, dir)) return false;
        if (!Reaches(a.actor, a.other) || !Touches(a.actor, dir) || !Touches(a.actor, obj)) return false;
        if (objs_[obj].volume != objs_[dir].volume) return false;
        if (!rules_.anyone_hard_links && a.actor != kRoot && a.actor != objs_[obj].uid && !Unbound(a.actor, obj)) {
          return false;
        }
        Set(dir, name, obj);
        return true;
      }
      case kRename:
        return Rename(a.actor, a.path, a.other, false);
      case kExchange:
        return Rename(a.actor, a.path, a.other, true);
      case kRemove: {
        if (!Parent(a.path, &dir, &name) || !Has(dir, name)) return false;
        obj = objs_[dir].entries[name];
        if (!MayRemove(a.actor, dir, obj) || !Touches(a.actor, dir) || !Moves(a.actor, obj)) return false;
        if ((objs_[obj].type == kDir && !objs_[obj].entries.empty()) || objs_[obj].mount) return false;
        Set(dir, name, kNone);
        return true;
      }
      case kAllow: {
        if (!rules_.access_lists || !Lookup(a.path, &obj) || objs_[obj].type != kDir) return false;
        if (a.actor != kRoot && a.actor != objs_[obj].uid) return false;
        if (!Reaches(a.actor, a.path) || !Touches(a.actor, obj)) return false;
        objs_[obj].allowed.insert(a.grantee);
        return true;
      }
      case kGive: {
        if (a.actor != kRoot || !Lookup(a.path, &obj) || objs_[obj].type != kDir) return false;
        objs_[obj].uid = kAccount;
        return true;
      }
      case kActionKinds: break;
    }
    return false;
  }

  // The owner of `obj` as something outside the model changed it (the tool
  // handing it over).
  void SetOwner(int obj, uint32_t uid) { objs_.at(obj).uid = uid; }

  // What an action did to names: the objects it made, and each entry it
  // set or took away, in order. A world without some actors is these
  // effects of the others' actions, made on the same objects.
  static constexpr int kNone = -2;
  struct Edit {
    int dir;
    std::string name;
    int obj;  // kNone: the name taken away
  };
  struct Effect {
    std::map<int, Obj> made;
    std::vector<Edit> edits;
  };
  const Effect& LastEffect() const { return effect_; }
  void Replay(const Effect& e) {
    for (const auto& m : e.made) objs_[m.first] = m.second;
    for (const Edit& ed : e.edits) {
      if (objs_.count(ed.dir) == 0) {
        // A directory another actor made: here it exists but hangs nowhere.
        Obj o;
        o.parent = ed.dir;
        objs_[ed.dir] = o;
      }
      // An object another actor made does not exist here: its name is not set.
      if (ed.obj != kNone && objs_.count(ed.obj) == 0) continue;
      Put(ed);
    }
  }

  // --- who may do what ---

  // From now on the volume enforces no ownership: anyone may search and
  // write anything.
  void IgnoreOwnership() { ignores_ownership_ = true; }

  // Whether `who` changes `obj` around the kernel: the account, on a volume
  // it made.
  bool Unbound(uint32_t who, int obj) const { return who == kAccount && objs_.at(obj).volume != 0; }

  bool Search(uint32_t who, int dir) const {
    const Obj& d = objs_.at(dir);
    if (who == kRoot || ignores_ownership_ || d.allowed.count(who) != 0 || Unbound(who, dir)) return true;
    if (who == d.uid) return (d.mode & 0100) != 0;
    if (d.staff) return (d.mode & 0010) != 0;
    return (d.mode & 0001) != 0;
  }
  bool Write(uint32_t who, int dir) const {
    const Obj& d = objs_.at(dir);
    if (who == kRoot || ignores_ownership_ || d.allowed.count(who) != 0 || Unbound(who, dir)) return true;
    if (who == d.uid) return (d.mode & 0200) != 0;
    if (d.staff) return (d.mode & 0020) != 0;
    return (d.mode & 0002) != 0;
  }
  // Whether `who` can search every directory from the root down to `dir`.
  bool Reachable(uint32_t who, int dir) const {
    for (int d = dir;; d = objs_.at(d).parent) {
      if (!Search(who, d)) return false;
      if (d == kTheRoot) return true;
    }
  }
  bool MayAdd(uint32_t who, int dir) const { return Reachable(who, dir) && Write(who, dir); }
  // Whether `who` may take the entry naming `obj` out of `dir` (unlink or
  // rename it): write access, and in a sticky directory ownership of the
  // directory or of the entry.
  bool MayRemove(uint32_t who, int dir, int obj) const {
    if (!MayAdd(who, dir)) return false;
    const Obj& d = objs_.at(dir);
    return (d.mode & 01000) == 0 || who == kRoot || who == d.uid || who == objs_.at(obj).uid || Unbound(who, dir);
  }

  // Every name of `obj`: its directory and the name there.
  std::vector<std::pair<int, std::string>> NamesOf(int obj) const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& o : objs_) {
      if (o.second.type != kDir || !Attached(o.first)) continue;
      for (const auto& e : o.second.entries) {
        if (e.second == obj) out.push_back({o.first, e.first});
      }
    }
    return out;
  }
  // Whether the account could have moved `obj` to where it is: every name
  // it has the account set (it moved or linked it there), or stands where
  // the account may take it away, or below a directory the account may take
  // away or put where it stands (it chooses where that subtree stands, and
  // what it carries in came from where it could take the directory away).
  bool AccountCouldMove(int obj) const {
    for (const auto& n : NamesOf(obj)) {
      bool could = SetByAccount(n.first, n.second) || MayRemove(kAccount, n.first, obj);
      for (int d = n.first; !could && d != kTheRoot && objs_.count(d) != 0; d = objs_.at(d).parent) {
        const int p = objs_.at(d).parent;
        if (p == d || objs_.count(p) == 0) break;
        could = MayRemove(kAccount, p, d);
        for (const auto& e : objs_.at(p).entries) could = could || (e.second == d && SetByAccount(p, e.first));
      }
      if (!could) return false;
    }
    return true;
  }

  // --- resolution, as the kernel does it for root ---

  // What `path` names from the root (absolute) or from `cwd`: 0 and the
  // object, or the error number.
  int Resolve(const std::string& path, int cwd, bool follow_last, int* out) const {
    if (path.empty()) return ENOENT;
    if (objs_.count(cwd) == 0 || objs_.at(cwd).type != kDir) return ENOENT;
    size_t links = 0;
    return Walk(path[0] == '/' ? kTheRoot : cwd, path, follow_last, &links, out);
  }

  // From now on, a name this world lacks, entered and left again by a ".."
  // of the same text, resolves as the directory it was entered from: a
  // resolution that checks that each ".." returns to the level below
  // answers the same whoever placed what was entered.
  void LeftAgainByDotDot() { returns_ = true; }

  bool Exists(int obj) const { return objs_.count(obj) != 0; }
  const Obj& At(int obj) const { return objs_.at(obj); }
  // The path of directory `dir` by names, "" when it hangs nowhere.
  std::string PathOf(int dir) const {
    std::string out;
    for (int d = dir; d != kTheRoot;) {
      const int p = objs_.at(d).parent;
      std::string name;
      for (const auto& e : objs_.at(p).entries) {
        if (e.second == d) name = e.first;
      }
      if (name.empty()) return "";
      out = "/" + name + out;
      d = p;
    }
    return out.empty() ? "/" : out;
  }
  std::vector<int> Dirs() const {
    std::vector<int> out;
    for (const auto& o : objs_) {
      if (o.second.type == kDir && Attached(o.first)) out.push_back(o.first);
    }
    return out;
  }
  // Every name of a link: its directory's path and the name there.
  std::vector<std::string> LinkNames() const {
    std::vector<std::string> out;
    for (int d : Dirs()) {
      for (const auto& e : objs_.at(d).entries) {
        if (objs_.at(e.second).type == kLink) out.push_back(JoinName(PathOf(d), e.first));
      }
    }
    return out;
  }
  // Where the link named `link` leads, by names only ("." and ".." taken
  // lexically, links inside not followed): the place an actor aims at to
  // put something of its own there. "" when it leads to / or has no text.
  std::string WhereLinkLeads(const std::string& link) const {
    int obj = 0;
    if (!Lookup(link, &obj) || objs_.at(obj).type != kLink || objs_.at(obj).text.empty()) return "";
    const std::string& t = objs_.at(obj).text;
    std::vector<std::string> parts;
    const std::string start = t[0] == '/' ? t : link.substr(0, link.rfind('/') + 1) + t;
    for (size_t i = 0; i < start.size();) {
      size_t j = start.find('/', i);
      if (j == std::string::npos) j = start.size();
      const std::string name = start.substr(i, j - i);
      if (name == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!name.empty() && name != ".") {
        parts.push_back(name);
      }
      i = j + 1;
    }
    std::string out;
    for (const std::string& name : parts) out += "/" + name;
    return out;
  }
  static std::string JoinName(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // A name in a directory, "" when there is none.
  std::string AnyEntry(int dir, uint32_t r) const {
    const auto& e = objs_.at(dir).entries;
    if (e.empty()) return "";
    auto it = e.begin();
    std::advance(it, r % e.size());
    return it->first;
  }

 private:
  bool SetByAccount(int dir, const std::string& name) const {
    const auto by = set_by_.find({dir, name});
    return by != set_by_.end() && by->second == kAccount;
  }
  bool Attached(int dir) const { return dir == kTheRoot || !PathOf(dir).empty(); }
  bool Has(int dir, const std::string& name) const { return objs_.at(dir).entries.count(name) != 0; }

  // The directory holding the last element of an absolute path of names,
  // and that name.
  bool Parent(const std::string& path, int* dir, std::string* name) const {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    *name = path.substr(slash + 1);
    int d = 0;
    if (!Lookup(slash == 0 ? "/" : path.substr(0, slash), &d) || objs_.at(d).type != kDir) return false;
    *dir = d;
    return true;
  }
  // An absolute path of names, no link followed.
  bool Lookup(const std::string& path, int* obj) const {
    int cur = kTheRoot;
    size_t i = 1;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      const Obj& d = objs_.at(cur);
      if (d.type != kDir) return false;
      auto it = d.entries.find(path.substr(i, j - i));
      if (it == d.entries.end()) return false;
      cur = it->second;
      i = j + 1;
    }
    *obj = cur;
    return true;
  }
  // Whether `who` can reach the entry at `path` (search on its directories).
  bool Reaches(uint32_t who, const std::string& path) const {
    int dir = 0;
    std::string name;
    if (path == "/") return true;
    return Parent(path, &dir, &name) && Reachable(who, dir);
  }
  bool Inside(int obj, int dir) const {  // whether `dir` is `obj` or below it
    for (int d = dir;; d = objs_.at(d).parent) {
      if (d == obj) return true;
      if (d == kTheRoot) return false;
    }
  }

  bool Rename(uint32_t who, const std::string& from, const std::string& to, bool exchange) {
    int fd = 0, td = 0;
    std::string fn, tn;
    if (!Parent(from, &fd, &fn) || !Parent(to, &td, &tn) || !Has(fd, fn)) return false;
    const int obj = objs_[fd].entries[fn];
    const int over = Has(td, tn) ? objs_[td].entries[tn] : -2;
    if (exchange && over == -2) return false;
    if (over == obj) return false;
    // A name moves only within its volume, and a volume's root stays put.
    if (objs_[obj].volume != objs_[td].volume || objs_[obj].mount) return false;
    if (over != -2 && (objs_[over].volume != objs_[fd].volume || objs_[over].mount)) return false;
    if (!Touches(who, fd) || !Touches(who, td) || !Moves(who, obj) || (over != -2 && !Moves(who, over))) {
      return false;
    }
    if (!MayRemove(who, fd, obj)) return false;
    if (over != -2 ? !MayRemove(who, td, over) : !MayAdd(who, td)) return false;
    if (exchange && !MayAdd(who, fd)) return false;
    // A directory that changes parent has its ".." rewritten: where the
    // system asks, write access to it is needed for that.
    const auto movable = [&](int o, int from_dir, int to_dir) {
      if (objs_[o].type != kDir || from_dir == to_dir || !rules_.moved_dir_needs_its_write) return true;
      return who == kRoot || Write(who, o);
    };
    if (!movable(obj, fd, td) || (exchange && !movable(over, td, fd))) return false;
    if (objs_[obj].type == kDir && Inside(obj, td)) return false;
    if (exchange && objs_[over].type == kDir && Inside(over, fd)) return false;
    if (over != -2 && !exchange) {
      const bool dirs = objs_[over].type == kDir;
      if (dirs != (objs_[obj].type == kDir)) return false;
      if (dirs && !objs_[over].entries.empty()) return false;
    }
    Set(fd, fn, exchange ? over : kNone);
    Set(td, tn, obj);
    return true;
  }

  // Whether `who` may act in or on `obj` in a world whose actors are kept
  // apart (KeepActorsApart).
  bool Touches(uint32_t who, int obj) const {
    if (!apart_ || who == kAccount) return true;
    const Obj& o = objs_.at(obj);
    if (o.maker != kRoot && o.maker != who) return false;
    // Root's objects stand nowhere a third account may take them away.
    return who != kRoot || o.type != kDir || o.uid == kRoot || o.uid == kAccount;
  }
  bool Moves(uint32_t who, int obj) const {
    if (!Touches(who, obj)) return false;
    return !apart_ || who == kAccount || objs_.at(obj).uid == who;
  }

  void Create(int index, Obj o) {
    o.parent = kNone;
    objs_[index] = o;
    effect_.made[index] = o;
  }
  void Set(int dir, const std::string& name, int obj) {
    effect_.edits.push_back({dir, name, obj});
    Put(effect_.edits.back());
    set_by_[{dir, name}] = actor_;
  }
  void Put(const Edit& e) {
    if (e.obj == kNone) {
      objs_[e.dir].entries.erase(e.name);
      return;
    }
    objs_[e.dir].entries[e.name] = e.obj;
    if (objs_.count(e.obj) != 0 && objs_[e.obj].type == kDir) objs_[e.obj].parent = e.dir;
  }

  int Walk(int start, const std::string& text, bool follow_last, size_t* links, int* out) const {
    int cur = start;
    size_t phantom = 0;  // levels entered that this world lacks (LeftAgainByDotDot)
    size_t i = 0;
    const size_t n = text.size();
    while (i < n && text[i] == '/') ++i;
    while (i < n) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = n;
      size_t k = j;
      while (k < n && text[k] == '/') ++k;
      const bool last = k == n;
      const bool trailing = k > j;
      const std::string name = text.substr(i, j - i);
      i = k;
      if (phantom > 0) {
        if (name == "..") --phantom;
        else if (name != ".") ++phantom;
        if (last && phantom > 0) return ENOENT;
        continue;
      }
      const Obj& d = objs_.at(cur);
      if (d.type != kDir) return ENOTDIR;
      int next = 0;
      if (name == ".") {
        next = cur;
      } else if (name == "..") {
        next = d.parent == -1 && cur == kTheRoot ? kTheRoot : d.parent;
      } else {
        auto it = d.entries.find(name);
        if (it == d.entries.end() && returns_ && !last) {
          // A name this world lacks: the path may leave it again by "..".
          ++phantom;
          continue;
        }
        if (it == d.entries.end()) return ENOENT;
        next = it->second;
      }
      if (objs_.at(next).type == kLink && (!last || follow_last || trailing)) {
        if (++*links > 40) return ELOOP;
        const std::string& t = objs_.at(next).text;
        if (t.empty()) return ENOENT;
        int reached = 0;
        if (int err = Walk(t[0] == '/' ? kTheRoot : cur, t, true, links, &reached)) return err;
        next = reached;
      }
      if ((!last || trailing) && objs_.at(next).type != kDir) return ENOTDIR;
      cur = next;
    }
    *out = cur;
    return 0;
  }

  Rules rules_;
  std::map<int, Obj> objs_;
  Effect effect_;
  bool returns_ = false;
  bool apart_ = false;
  bool ignores_ownership_ = false;
  uint32_t actor_ = kRoot;                                // of the action being applied
  std::map<std::pair<int, std::string>, uint32_t> set_by_;  // who last set each entry
};

inline std::string Describe(const Action& a) {
  std::string out = ActorName(a.actor) + ": ";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", a.mode);
  switch (a.kind) {
    case kMkdir:
      out += "mkdir " + a.path + " " + mode + (a.staff ? " staff" : "") +
             (a.actor == kRoot ? " owner " + ActorName(a.owner) : "");
      break;
    case kFile: out += "file " + a.path + (a.actor == kRoot ? " owner " + ActorName(a.owner) : ""); break;
    case kSymlink:
      out += "symlink " + a.path + " -> '" + a.text + "'" + (a.actor == kRoot ? " owner " + ActorName(a.owner) : "");
      break;
    case kHardLink: out += "link " + a.path + " = " + a.other; break;
    case kRename: out += "rename " + a.path + " " + a.other; break;
    case kExchange: out += "exchange " + a.path + " " + a.other; break;
    case kRemove: out += "remove " + a.path; break;
    case kAllow: out += "allow " + ActorName(a.grantee) + " to write " + a.path; break;
    case kGive: out += "give " + a.path + " to the account"; break;
    case kMount:
      out += "mount the account's volume at " + a.path + ", its root stored as " + ActorName(a.owner) + "'s " + mode;
      break;
    case kActionKinds: break;
  }
  return out;
}

// The world as the log lays it, mirrored into the substitute file system:
// each action the model allows is made there too, in place, so that it can
// also be made between two of the resolver's calls.
class Mirror {
 public:
  Mirror(const Rules& rules, FakeFileSystem& fs) : world_(rules), fs_(fs) {
    node_of_[World::kTheRoot] = 1;
    // The account's volumes answer what the system tells of them: on Linux a
    // loop device whose backing file is the account's, on macOS a volume
    // the account mounted.
    fs_.volume_answer = [this](uint64_t dev, platform::VolumeFacts* facts) {
      if (accounts_volumes_.count(dev) == 0) return;
      if (fs_.kind == platform::SystemKind::Macos) {
        facts->Owner = kAccount;
        return;
      }
      platform::BlockDevice loop;
      loop.Kind = platform::BlockDeviceKind::Loop;
      loop.BackingFound = true;
      loop.BackingUid = kAccount;
      loop.BackingMode = 0644;
      facts->Stack = {loop};
    };
  }

  bool Apply(int index, const Action& a) {
    if (!world_.Apply(index, a)) return false;
    effects_[index] = world_.LastEffect();
    switch (a.kind) {
      case kMkdir:
        fs_.AddDir(a.path, world_.At(index).uid);
        fs_.Chmod(a.path, a.mode);
        Made(index);
        break;
      case kFile:
        fs_.AddFile(a.path, world_.At(index).uid);
        Made(index);
        break;
      case kSymlink:
        fs_.AddLink(a.path, a.text, world_.At(index).uid);
        Made(index);
        break;
      case kHardLink: fs_.AddHardLink(a.path, a.other); break;
      case kRename:
        if (fs_.Exists(a.other)) fs_.Remove(a.other);
        fs_.Move(a.path, a.other);
        break;
      case kExchange: {
        const std::string aside = a.path + "\x01";
        fs_.Move(a.path, aside);
        fs_.Move(a.other, a.path);
        fs_.Move(aside, a.other);
        break;
      }
      case kRemove: fs_.Remove(a.path); break;
      case kAllow: {
        platform::AccessEntry e;
        e.Who = platform::AccessEntry::kUser;
        e.Id = a.grantee;
        e.Tag = platform::kAllowEntry;
        e.Rights = platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild;
        auto& list = acl_[fs_.Find(a.path)];
        list.push_back(e);
        fs_.SetAccessList(a.path, list);
        break;
      }
      case kGive: fs_.Chown(a.path, kAccount); break;
      case kMount: {
        fs_.AddDir(a.path, world_.At(index).uid);
        fs_.Chmod(a.path, a.mode);
        Made(index);
        // A volume of its own, whose facts say the account wrote it.
        const uint64_t dev = kAccountVolumes + static_cast<uint64_t>(index);
        fs_.SetIdentity(a.path, dev, static_cast<uint64_t>(node_of_[index]));
        accounts_volumes_.insert(dev);
        break;
      }
      case kActionKinds: break;
    }
    return true;
  }

  // The owners the substitute's nodes have now, into the world, so that what
  // the tool handed over is the account's to change from then on.
  void TakeOwners() {
    for (const auto& m : node_of_) {
      if (world_.Exists(m.first)) world_.SetOwner(m.first, fs_.NodeOwner(m.second));
    }
  }
  // The substitute's node of the object, or -1.
  int NodeOf(int obj) const {
    auto it = node_of_.find(obj);
    return it == node_of_.end() ? -1 : it->second;
  }

  const World& Now() const { return world_; }
  void KeepActorsApart() { world_.KeepActorsApart(); }
  void IgnoreOwnership() { world_.IgnoreOwnership(); }
  // What the action made as `index` did, when it was made.
  const World::Effect* EffectOf(int index) const {
    auto it = effects_.find(index);
    return it == effects_.end() ? nullptr : &it->second;
  }
  // The object the substitute's node stands for; -2 for none.
  int ObjectOf(uint64_t node) const {
    for (const auto& m : node_of_) {
      if (m.second == static_cast<int>(node)) return m.first;
    }
    return -2;
  }

 private:
  void Made(int index) { node_of_[index] = fs_.NodeCount() - 1; }

  World world_;
  FakeFileSystem& fs_;
  std::map<int, int> node_of_;
  std::map<int, World::Effect> effects_;
  std::map<int, std::vector<platform::AccessEntry>> acl_;  // by node
  static constexpr uint64_t kAccountVolumes = 1000;          // the device numbers of the account's volumes
  std::set<uint64_t> accounts_volumes_;
};

// One case: a log, a path, and the account's actions during the resolution.
class Case {
 public:
  Case(const Rules& rules) : rules_(rules) {}

  // Decoded from bytes: the rules (when `pick_rules`), a log of random
  // actions after a fixed layout, a path, and the account's actions with
  // the call of the resolution each is made at.
  static Case FromBytes(const uint8_t* data, size_t size, Rules rules, bool pick_rules) {
    Choices ch(data, size);
    if (pick_rules) rules = ch.Chance(1, 2) ? MacosRules() : LinuxRules();
    Case c(rules);
    c.apart_ = true;
    c.Layout();
    // The log is made against the world as it grows, so that most actions
    // name what is there.
    World world(rules);
    world.KeepActorsApart();
    for (size_t i = 0; i < c.log_.size(); ++i) world.Apply(static_cast<int>(i), c.log_[i]);
    const auto add = [&](const Action& a) {
      world.Apply(static_cast<int>(c.log_.size()), a);
      c.log_.push_back(a);
    };
    for (uint32_t n = 4 + ch.Below(24), i = 0; i < n; ++i) {
      static const uint32_t actors[] = {kRoot, kRoot, kAccount, kAccount, kAccount, kThird, kThird};
      const uint32_t actor = actors[ch.Below(7)];
      if (actor == kRoot && ch.Chance(1, 10)) {
        // The account's disk image mounted for it, holding a directory and
        // a link in it with whatever owners the account stored.
        const Action mount = RandomAction(ch, world, kRoot, rules, kMount);
        add(mount);
        Action in = RandomAction(ch, world, kAccount, rules, kMkdir);
        in.path = Join(mount.path, in.path.substr(in.path.rfind('/') + 1));
        add(in);
        Action l = RandomAction(ch, world, kAccount, rules, kSymlink);
        l.path = Join(in.path, l.path.substr(l.path.rfind('/') + 1));
        add(l);
        continue;
      }
      if (!ch.Chance(1, 6)) {
        add(RandomAction(ch, world, actor, rules));
        continue;
      }
      // Directories of one shape side by side, as an installer lays its
      // versions: two of the same mode and owner, each holding a link of
      // the same name, each link with a text of its own.
      Action first = RandomAction(ch, world, actor, rules, kMkdir);
      Action second = first;
      second.path = Join(first.path.substr(0, first.path.rfind('/')), first.path.substr(first.path.rfind('/') + 1) + "2");
      add(first);
      add(second);
      const std::string name = RandomAction(ch, world, actor, rules, kSymlink).path;
      for (const Action* d : {&first, &second}) {
        Action l = RandomAction(ch, world, actor, rules, kSymlink);
        l.owner = first.owner;
        l.path = Join(d->path, name.substr(name.rfind('/') + 1));
        add(l);
      }
      // And swapped by someone, should the kernel let that one.
      if (ch.Chance(1, 2)) {
        Action swap = RandomAction(ch, world, actors[ch.Below(7)], rules, kExchange);
        swap.path = first.path;
        swap.other = second.path;
        add(swap);
      }
    }
    c.path_ = RandomPath(ch, world);
    c.follow_last_ = ch.Chance(3, 4);
    // Names the path passes, for the account to move while it is resolved.
    std::vector<std::string> passed;
    for (size_t at = c.path_.find('/', 1); at != std::string::npos; at = c.path_.find('/', at + 1)) {
      int obj = 0;
      if (world.Resolve(c.path_.substr(0, at), kHome, false, &obj) != 0) continue;
      for (const auto& name : world.NamesOf(obj)) passed.push_back(Join(world.PathOf(name.first), name.second));
    }
    for (uint32_t n = ch.Below(4), i = 0; i < n; ++i) {
      const bool aimed = !passed.empty() && ch.Chance(1, 2);
      Action a = RandomAction(ch, world, kAccount, rules, !aimed ? kActionKinds : ch.Chance(1, 2) ? kExchange : kRename);
      if (aimed) a.path = passed[ch.Below(static_cast<uint32_t>(passed.size()))];
      c.during_.push_back({ch.Below(12), a});
    }
    // Read last: a directory of the world to hand over to the account,
    // whether its volume enforces ownership (so that where only root may
    // write, the change takes the form that trusts the directory), and the
    // actions made during it: the account's, most aimed at names in that
    // directory, and another run's that hands a directory of it over.
    std::vector<int> dirs = world.Dirs();
    dirs.erase(dirs.begin());  // the root
    if (dirs.empty() || ch.Done()) return c;
    c.top_ = world.PathOf(dirs[ch.Below(static_cast<uint32_t>(dirs.size()))]);
    c.enforces_ = ch.Chance(3, 4);
    std::vector<int> tree;
    for (int d : world.Dirs()) {
      const std::string p = world.PathOf(d);
      if (p == c.top_ || p.compare(0, c.top_.size() + 1, c.top_ + "/") == 0) tree.push_back(d);
    }
    for (uint32_t n = ch.Below(7), i = 0; i < n; ++i) {
      const uint32_t at = ch.Below(40);
      const int d = tree[ch.Below(static_cast<uint32_t>(tree.size()))];
      Action a;
      if (ch.Chance(1, 4)) {
        a.kind = kGive;
        a.path = world.PathOf(d);
      } else {
        a = RandomAction(ch, world, kAccount, rules);
        if (ch.Chance(3, 4)) {
          // A name in the tree, there already or new.
          static const char* const names[] = {"a", "b", "c", "Documents", "cache", "l"};
          std::string name = world.AnyEntry(d, ch.Below(256));
          if (name.empty() || ch.Chance(1, 4)) name = names[ch.Below(6)];
          (ch.Chance(1, 2) || a.other.empty() ? a.path : a.other) = Join(world.PathOf(d), name);
        }
      }
      c.walk_during_.push_back({at, a});
    }
    return c;
  }

  // The fixed layout: root's /, /home with the account's home and the third
  // account's, /tmp (root's, 1777), /pub (root's, 2775, a group of every
  // account, as /usr/local on Debian), /r (root's) with a private /r/secret.
  void Layout() {
    Root(kMkdir, "/home", 0755);
    Root(kMkdir, "/home/u", 0755, kAccount);
    Root(kMkdir, "/home/u/Documents", 0700, kAccount);
    Root(kMkdir, "/home/t", 0755, kThird);
    Root(kMkdir, "/home/t/private", 0700, kThird);
    Root(kMkdir, "/tmp", 01777);
    Root(kMkdir, "/pub", 02775, kRoot, true);
    Root(kMkdir, "/r", 0755);
    Root(kMkdir, "/r/secret", 0700);
    Root(kFile, "/r/secret/f", 0);
  }
  void Root(ActionKind kind, const std::string& path, uint32_t mode, uint32_t owner = kRoot, bool staff = false) {
    Action a;
    a.kind = kind;
    a.path = path;
    a.mode = mode;
    a.owner = owner;
    a.staff = staff;
    log_.push_back(a);
  }
  void Log(const Action& a) { log_.push_back(a); }
  const std::vector<Action>& log() const { return log_; }
  void During(uint32_t call, const Action& a) { during_.push_back({call, a}); }
  void SetPath(const std::string& path, bool follow_last) {
    path_ = path;
    follow_last_ = follow_last;
  }

  // Hands the directory over to the account (fs.grantWriteAccess
  // --recursive) in the world the log lays, making the actions during it at
  // their calls, and answers what broke the promise, with the case; "" when
  // it held. No object outside the tree may change owner but one the
  // account could have moved into it anyway; and where RootAloneDirectory
  // finds only root may write a directory of the tree, the model must let
  // nobody else write it either.
  std::string CheckHandOver() {
    handed_ = changed_during_ = given_ = succeeded_ = false;
    root_alone_ = 0;
    if (top_.empty()) return "";
    FakeFileSystem fs;
    Mirror mirror(rules_, fs);
    if (apart_) mirror.KeepActorsApart();
    std::vector<bool> made(log_.size());
    for (size_t i = 0; i < log_.size(); ++i) made[i] = mirror.Apply(static_cast<int>(i), log_[i]);
    fs.accounts["u"] = kAccount;
    fs.enforces_ownership = enforces_;
    if (!enforces_) mirror.IgnoreOwnership();
    // Only root's own entries need the directory alone (macOS).
    if (rules_.access_lists) fs.kind = platform::SystemKind::Macos;
    const World& world = mirror.Now();
    int top = 0;
    if (world.Resolve(top_, World::kTheRoot, false, &top) != 0 || world.At(top).type != World::kDir) return "";
    handed_ = true;

    // The tree by names, without what also has a name outside it that the
    // account may not take away.
    std::set<int> tree;
    std::vector<int> todo = {top};
    while (!todo.empty()) {
      const int o = todo.back();
      todo.pop_back();
      if (!tree.insert(o).second || world.At(o).type != World::kDir) continue;
      for (const auto& e : world.At(o).entries) todo.push_back(e.second);
    }
    for (auto it = tree.begin(); it != tree.end();) {
      bool outside = false;
      // A directory has one name.
      if (*it != top && world.At(*it).type != World::kDir) {
        for (const auto& n : world.NamesOf(*it)) {
          outside = outside || (tree.count(n.first) == 0 && !world.MayRemove(kAccount, n.first, *it));
        }
      }
      it = outside ? tree.erase(it) : std::next(it);
    }
    std::string problem;
    for (int o : tree) {
      if (world.At(o).type != World::kDir || mirror.NodeOf(o) < 0) continue;
      const std::string path = world.PathOf(o);
      int fd = -1;
      platform::FileInfo info;
      if (fs.OpenDirectory(platform::kAtCwd, path, true, &fd) != 0) continue;
      const bool alone = fs.Fstat(fd, &info) == 0 && LookAtRootAlone(fs, fd, info);
      fs.Close(fd);
      if (!alone) continue;
      ++root_alone_;
      const World::Obj& d = world.At(o);
      for (uint32_t who : {kAccount, kThird}) {
        if (d.uid == who || world.Write(who, o)) {
          problem += "RootAloneDirectory: only root may write " + path + ", yet " + ActorName(who) + " may\n";
        }
      }
    }
    // What must keep its owner: every object outside the tree that the
    // account could not move, and those no name leads to; the account's own
    // would keep theirs either way.
    std::map<int, uint32_t> kept;
    for (int i = World::kTheRoot; i < static_cast<int>(log_.size()); ++i) {
      const int node = mirror.NodeOf(i);
      if (node < 0 || !world.Exists(i) || tree.count(i) != 0 || fs.NodeOwner(node) == kAccount) continue;
      if (!world.NamesOf(i).empty() && world.AccountCouldMove(i)) continue;
      kept[i] = fs.NodeOwner(node);
    }

    uint32_t calls = 0;
    std::string injected;
    fs.on_call = [&](const std::string& call) {
      bool owners_taken = false;
      for (size_t i = 0; i < walk_during_.size(); ++i) {
        if (walk_during_[i].first != calls) continue;
        // What the tool handed over so far is the account's to act on.
        if (!owners_taken) mirror.TakeOwners();
        owners_taken = true;
        const Action& a = walk_during_[i].second;
        if (mirror.Apply(static_cast<int>(log_.size() + during_.size() + i), a)) {
          injected += "  at call " + std::to_string(calls) + " (" + call + "): " + Describe(a) + "\n";
          (a.kind == kGive ? given_ : changed_during_) = true;
        }
      }
      ++calls;
    };
    MaybeFailure result;
    try {
      result = GrantWriteAccess(fs, top_, "u", true);
    } catch (const std::exception& e) {
      problem += std::string("a call on a descriptor that is not open (") + e.what() + ")\n";
    }
    fs.on_call = nullptr;
    succeeded_ = !result && problem.empty();
    for (const auto& k : kept) {
      const uint32_t now = fs.NodeOwner(mirror.NodeOf(k.first));
      if (now != k.second) {
        problem += "ESCAPE: " + Answer(world, 0, k.first) + " outside the tree, now " + ActorName(now) + "'s, was " +
                   ActorName(k.second) + "'s\n";
      }
    }
    if (fs.open_now != 0) problem += std::to_string(fs.open_now) + " descriptors left open\n";
    if (problem.empty()) return "";
    std::string laid;
    for (size_t i = 0; i < log_.size(); ++i) {
      if (made[i]) laid += "  " + Laid(world, static_cast<int>(i)) + "\n";
    }
    return problem + "handing over '" + top_ + "'" + (enforces_ ? " (a volume that enforces ownership)" : "") +
           ": " + (result ? FailureText(*result) : std::string("success")) + "\nthe log:\n" + laid +
           (injected.empty() ? "" : "during the hand-over:\n" + injected);
  }

  bool HandedOver() const { return handed_; }
  size_t RootAloneDirectories() const { return root_alone_; }
  bool ChangedDuring() const { return changed_during_; }
  bool GivenAway() const { return given_; }
  bool HandOverSucceeded() const { return succeeded_; }

  // Resolves the path over the world the log lays and answers what broke
  // the invariant, with the case to reproduce it; "" when it held.
  std::string Check() {
    FakeFileSystem fs;
    Mirror mirror(rules_, fs);
    if (apart_) mirror.KeepActorsApart();
    std::string laid;
    made_.assign(log_.size(), false);
    for (size_t i = 0; i < log_.size(); ++i) {
      made_[i] = mirror.Apply(static_cast<int>(i), log_[i]);
      if (made_[i]) laid += "  " + Laid(mirror.Now(), static_cast<int>(i)) + "\n";
      // Relative paths start in the account's home, wherever it goes.
      if (i == kHome) fs.SetCwd("/home/u");
    }
    const int cwd = kHome;

    uint32_t calls = 0;
    std::string injected;
    fs.on_call = [&](const std::string& call) {
      for (size_t i = 0; i < during_.size(); ++i) {
        if (during_[i].first != calls) continue;
        if (mirror.Apply(static_cast<int>(log_.size() + i), during_[i].second)) {
          injected += "  at call " + std::to_string(calls) + " (" + call + "): " + Describe(during_[i].second) + "\n";
        }
      }
      ++calls;
    };
    std::string problem;
    int answer = -2;
    {
      ResolvedPath out;
      const int err = ResolvePath(fs, path_, follow_last_, &out);
      fs.on_call = nullptr;
      const World& world = mirror.Now();
      if (err == 0) answer = mirror.ObjectOf(out.Entry.Info.Ino);
      resolved_ = err == 0;
      trusted_ = err == 0 && !out.Untrusted;
      moved_ = !injected.empty();
      if (injected.empty()) {
        // Nothing moved: the answer is the system's.
        int expected = -2;
        const int want = world.Resolve(path_, cwd, follow_last_, &expected);
        if (want != err || (err == 0 && expected != answer)) {
          problem += "resolved to " + Answer(world, err, answer) + ", the system's resolution gives " +
                     Answer(world, want, expected) + "\n";
        }
      }
      if (trusted_) problem += Invariant(mirror, answer, cwd);
    }
    if (fs.open_now != 0) problem += std::to_string(fs.open_now) + " descriptors left open\n";
    if (problem.empty()) return "";
    return problem + "path '" + path_ + "'" + (follow_last_ ? "" : " (final link not followed)") +
           "\nthe log:\n" + laid + (injected.empty() ? "" : "during the resolution:\n" + injected);
  }

  bool Resolved() const { return resolved_; }
  bool Trusted() const { return trusted_; }
  bool Moved() const { return moved_; }

 private:
  // What a trusted answer must be: the account's own; or where the account
  // could have moved it; or what the path names in the world that root and
  // the answer's owner laid, every other actor's actions left out.
  std::string Invariant(const Mirror& mirror, int answer, int cwd) const {
    const World& world = mirror.Now();
    if (!world.Exists(answer)) return "a trusted answer that is no object of the world\n";
    const uint32_t owner = world.At(answer).uid;
    if (owner == kAccount || world.AccountCouldMove(answer)) return "";
    // A file or link with a second name may be a hard link anyone made of
    // it: the resolution takes names as they stand, and the sole-name check
    // of the hand-over decides whether such an answer is handed over.
    if (world.At(answer).type != World::kDir && world.NamesOf(answer).size() > 1) return "";
    World alone(rules_);
    for (size_t i = 0; i < log_.size(); ++i) {
      const World::Effect* e = mirror.EffectOf(static_cast<int>(i));
      if (e && (log_[i].actor == kRoot || log_[i].actor == owner)) alone.Replay(*e);
    }
    alone.LeftAgainByDotDot();
    int there = -2;
    const int err = alone.Resolve(path_, cwd, follow_last_, &there);
    if (err == 0 && there == answer) return "";
    return "ESCAPE: trusted answer " + Answer(world, 0, answer) + ", " + ActorName(owner) +
           "'s, which the account could not have moved there; in the world of root and " + ActorName(owner) +
           " alone the path gives " + Answer(alone, err, there) + "\n";
  }

  // An action of the log as made, with the owner the account stored where
  // it writes around the kernel.
  std::string Laid(const World& w, int i) const {
    const Action& a = log_[static_cast<size_t>(i)];
    const bool made = a.kind == kMkdir || a.kind == kFile || a.kind == kSymlink;
    if (!made || a.actor == kRoot || !w.Exists(i) || w.At(i).uid == a.actor) return Describe(a);
    return Describe(a) + " stored as " + ActorName(w.At(i).uid) + "'s";
  }

  static std::string Answer(const World& w, int err, int obj) {
    if (err != 0) return "error " + std::to_string(err);
    if (!w.Exists(obj)) return "nothing";
    const World::Obj& o = w.At(obj);
    std::string where = o.type == World::kDir ? w.PathOf(obj) : "";
    if (where.empty()) {
      for (const auto& n : w.NamesOf(obj)) where += (where.empty() ? "" : " ") + w.PathOf(n.first) + "/" + n.second;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", o.mode);
    const char* type = o.type == World::kDir ? "dir" : o.type == World::kLink ? "link" : "file";
    return std::string(type) + " #" + std::to_string(obj) + " '" + where + "' " + ActorName(o.uid) + " " + mode;
  }

  static std::string Join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
  }

  // An action of `actor`, of the kind `kind` unless that is kActionKinds.
  static Action RandomAction(Choices& ch, const World& w, uint32_t actor, const Rules& rules,
                             ActionKind kind = kActionKinds) {
    static const char* const names[] = {"a", "b", "c", "Documents", "cache", "l"};
    const std::vector<int> dirs = w.Dirs();
    const auto dir = [&] { return w.PathOf(dirs[ch.Below(static_cast<uint32_t>(dirs.size()))]); };
    // An existing entry of a random directory, or a new name in one.
    const auto entry = [&](bool existing) {
      const int d = dirs[ch.Below(static_cast<uint32_t>(dirs.size()))];
      std::string name = existing ? w.AnyEntry(d, ch.Below(256)) : "";
      if (name.empty()) name = names[ch.Below(6)];
      return Join(w.PathOf(d), name);
    };
    // The ways to links: an actor who wants to steer a link aims at the
    // place it leads to, or at a directory it stands in.
    const std::vector<std::string> links = w.LinkNames();
    const auto aimed_at_link = [&](std::string* path) {
      if (links.empty() || !ch.Chance(1, actor == kAccount ? 2 : 4)) return;
      const std::string& link = links[ch.Below(static_cast<uint32_t>(links.size()))];
      const std::string leads = w.WhereLinkLeads(link);
      if (ch.Chance(1, 2) && !leads.empty()) {
        *path = leads;
      } else if (link.rfind('/') > 0) {
        *path = link.substr(0, link.rfind('/'));  // the link's directory
      }
    };
    // A name beside `path` in its directory: most swaps an actor makes are
    // of two names it sees together.
    const auto beside = [&](const std::string& path, bool existing) {
      const size_t slash = path.rfind('/');
      const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      std::string name;
      for (int cand : dirs) {
        if (existing && w.PathOf(cand) == parent) name = w.AnyEntry(cand, ch.Below(256));
      }
      if (name.empty()) name = names[ch.Below(6)];
      return Join(parent, name);
    };
    Action a;
    a.actor = actor;
    static const ActionKind kinds[] = {kMkdir, kMkdir,   kFile,     kSymlink, kSymlink, kSymlink,
                                       kHardLink, kRename, kRename, kExchange, kExchange, kRemove, kAllow};
    a.kind = kinds[ch.Below(rules.access_lists ? 13 : 12)];
    if (kind != kActionKinds) a.kind = kind;
    static const uint32_t modes[] = {0755, 0775, 0700, 01777, 02775};
    static const uint32_t owners[] = {kRoot, kAccount, kThird};
    a.owner = owners[ch.Below(3)];
    switch (a.kind) {
      case kMkdir:
        a.path = entry(false);
        aimed_at_link(&a.path);
        a.mode = modes[ch.Below(5)];
        a.staff = (a.mode & 020) != 0 && ch.Chance(1, 2);
        break;
      case kFile:
        a.path = entry(false);
        aimed_at_link(&a.path);
        break;
      case kSymlink: {
        a.path = entry(false);
        aimed_at_link(&a.path);
        static const char* const texts[] = {"..", ".", "a", "../a", "", "/r/secret", "secret/", "../../r"};
        const uint32_t t = ch.Below(16);
        // Or a directory of the world, or a name there, present or not, that
        // someone else may then make.
        a.text = t < 8 ? texts[t] : t < 12 ? dir() + (t == 9 ? "/" : t == 10 ? "/.." : "") : entry(t < 14);
        break;
      }
      case kHardLink:
        a.other = entry(true);
        a.path = entry(false);
        break;
      case kRename:
      case kExchange: {
        a.path = entry(true);
        aimed_at_link(&a.path);
        const bool existing = a.kind == kExchange || ch.Chance(1, 3);
        a.other = ch.Chance(1, 2) ? beside(a.path, existing) : entry(existing);
        if (ch.Chance(1, 3)) std::swap(a.path, a.other);
        break;
      }
      case kRemove: a.path = entry(true); break;
      case kAllow:
        a.path = dir();
        a.grantee = owners[1 + ch.Below(2)];
        break;
      case kMount:
        a.path = entry(false);
        a.mode = modes[ch.Below(5)];
        break;
      case kGive:
      case kActionKinds: break;
    }
    return a;
  }

  // A path through the world: names of what is there, ".", "..", links,
  // repeated and trailing separators, absolute or from the account's home.
  static std::string RandomPath(Choices& ch, const World& w) {
    const bool absolute = ch.Chance(3, 4);
    const int home = kHome;
    int cur = absolute ? World::kTheRoot : home;
    std::string path = absolute ? "/" : "";
    // Most paths worth trying pass a link: half of the absolute ones begin
    // with the names of one.
    const std::vector<std::string> links = w.LinkNames();
    uint32_t n = 1 + ch.Below(5);
    if (absolute && !links.empty() && ch.Chance(1, 2)) {
      path = links[ch.Below(static_cast<uint32_t>(links.size()))];
      if (w.Resolve(path, home, true, &cur) != 0) cur = -2;
      n = ch.Below(4);
    }
    for (uint32_t i = 0; i < n; ++i) {
      std::string name;
      const uint32_t r = ch.Below(10);
      if (r == 0) {
        name = ".";
      } else if (r <= 2) {
        name = "..";
      } else if (cur != -2 && w.At(cur).type == World::kDir) {
        name = w.AnyEntry(cur, ch.Below(256));
      }
      if (name.empty()) name = "a";
      if (!path.empty() && path.back() != '/') path += "/";
      if (ch.Chance(1, 12)) path += "/";
      path += name;
      // Where the path leads so far, links followed, to choose the next name.
      if (w.Resolve(path, home, true, &cur) != 0) cur = -2;
    }
    if (ch.Chance(1, 4)) path += "/";
    return path;
  }

  static constexpr size_t kHome = 1;  // the action of the layout that makes the account's home

  Rules rules_;
  std::vector<bool> made_;  // which actions of the log the kernel let their actor make
  std::vector<Action> log_;
  std::string path_;
  bool follow_last_ = true;
  std::vector<std::pair<uint32_t, Action>> during_;  // the call it is made at, the action
  bool resolved_ = false, trusted_ = false, moved_ = false;
  bool apart_ = false;  // see World::KeepActorsApart
  // The hand-over: the directory, "" for none; whether its volume enforces
  // ownership; the actions during it, each with the call it is made at.
  std::string top_;
  bool enforces_ = false;
  std::vector<std::pair<uint32_t, Action>> walk_during_;
  size_t root_alone_ = 0;  // directories of the tree that RootAloneDirectory found so
  bool handed_ = false, changed_during_ = false, given_ = false, succeeded_ = false;
};

}  // namespace resolution_model
