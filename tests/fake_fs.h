// An in-memory file system and account database behind platform::FileSystem,
// for tests: it resolves names and links as POSIX does, logs every call in a
// readable form, can fail any call a given number of times, and lets a test
// change the tree between two calls, as another process would. Hard links
// are one node under several names. Devices and sockets are nodes the system
// may be unable to open without side effects (macOS): then they are examined
// by name only, unless `open_special_files` says the system opens them as any
// other entry (Linux's path descriptors). A FIFO always opens. A link or
// unlink of a node notifies the watches armed on it, as the system's
// link-count notification does; an unlink can also be left under way, its
// count lowered while its name is still found, until the directory settles.
// Access lists are kept entry by entry as the system's bits, and a new
// directory takes the entries its parent passes on to subdirectories.
#pragma once

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

class FakeFileSystem : public platform::FileSystem {
 public:
  enum Type { kDir, kFile, kLink, kDevice, kSocket, kFifo };
  struct Node {
    Type type;
    std::string target;  // of a link
    uint32_t uid = 0;
    uint32_t mode = 0;
    int parent = 0;
    std::vector<std::pair<std::string, int>> children;  // creation order
    int links = 1;  // names it has
    uint64_t changed = 0;  // when its status (names, owner) last changed, as the fake clock stamps it
    uint32_t gid = 0;
    uint64_t dev = 1;             // its file system
    bool descriptor_fs = false;   // that file system's entries stand for descriptors (proc, devfs)
    int stands_for = -1;          // a descriptor node: the node whose attributes it reports
    std::vector<platform::AccessEntry> acl = {};
    bool unreadable = false;  // a directory whose listing root is refused (EACCES)
    int names = 1;  // a directory's own count of names (its hard links)
    uint64_t ino = 0;  // its inode number on its file system; 0: its node number
  };

  // Every call, e.g. "fstatat /d b", "openat /d b nofollow" (a directory),
  // "open /d b" (an entry itself), "fchown /d/b 501".
  std::vector<std::string> log;
  // Stream reads are logged only when asked, to keep call sequences short.
  bool log_reads = false;
  // Listings tell each entry's kind as the tree was when the directory was
  // opened for reading; otherwise they tell nothing, as some file systems.
  bool report_kinds = false;
  // Listings examine, as macOS's getattrlistbulk does: each call, logged
  // "bulk DIR" (its failures injected and its hook run as any call's),
  // reads up to `bulk_records` entries of the names the directory had when
  // opened for reading, each as its name leads now: its type, device and
  // inode number; a name gone by then is left out. A call that reads
  // nothing ends the listing.
  bool bulk_listing = false;
  size_t bulk_records = 64;
  // A call whose log text is a key fails with the queued numbers first.
  std::map<std::string, std::deque<int>> failures;
  // A call whose log text is a key fails with that number every time, once
  // its queued failures are used up.
  std::map<std::string, int> always_fails;
  // Runs after a call is logged and before it takes effect.
  std::function<void(const std::string& call)> on_call;
  // The same per stream: names listed with inode number 0.
  std::vector<std::string> ghost_names;
  size_t path_max = 4096;
  size_t max_links = 40;
  // Devices and sockets open as any entry does (Linux's path descriptors);
  // otherwise they cannot be opened and are examined by name only (macOS).
  bool open_special_files = false;
  // Change times that never move, as on a file system whose times have the
  // resolution of a clock tick when everything happens within one tick.
  bool coarse_times = false;
  // The system it stands for, and so the rule book's answers for it: on
  // Linux the link watch is ordered with the directory's reads and an
  // entry's own access list grants nothing; on macOS neither.
  platform::SystemKind kind = platform::SystemKind::Linux;
  // On macOS, how finely the volume stamps change times: a volume of 1 ns
  // is named APFS, a coarser one HFS+.
  uint64_t granularity = 1;
  // Watches that never report, as an unordered one may not by the time it
  // is asked.
  bool silent_watches = false;
  // Whether the volume is one that keeps owners (its facts name a type the
  // rule book's KeepsOwners takes), its facts (Volume) logged only when
  // asked.
  bool enforces_ownership = true;
  // File systems (by device number) that enforce none, whatever that says:
  // one mounted inside a tree.
  std::set<uint64_t> ignoring_ownership;
  // Changes the facts a volume (by device number) answers, after the
  // defaults above: an account's mount of it (macOS's f_owner), what backs
  // it (Linux's stack), or a remount between two questions.
  std::function<void(uint64_t dev, platform::VolumeFacts*)> volume_answer;
  bool log_volumes = false;
  // Directory name counts are asked once per directory; logged only when
  // asked, to keep call sequences short.
  bool log_dir_names = false;
  // The clock that stamps status changes: `now` and, unless coarse_times, a
  // count that keeps each stamp apart.
  uint64_t now = 0;
  std::map<std::string, uint32_t> accounts;
  // Answers getpwnam_r by buffer size instead of `accounts` when set.
  std::function<int(size_t size)> pwnam_answer;

  int open_now = 0;
  int open_most = 0;
  // Opening a directory fails with EMFILE while this many are open; -1: never.
  int open_limit = -1;

  FakeFileSystem() {
    nodes_.push_back(Node{kDir, "", 0, 0755, 0, {}});  // index 0 stays unused
    nodes_.push_back(Node{kDir, "", 0, 0755, 1, {}});  // the root
  }

  // Building the tree: the parent must exist.
  void AddDir(const std::string& path, uint32_t uid = 0) { Add(path, kDir, "", uid); }
  void AddFile(const std::string& path, uint32_t uid = 0) { Add(path, kFile, "", uid); }
  void AddLink(const std::string& path, const std::string& target, uint32_t uid = 0) {
    Add(path, kLink, target, uid);
  }
  void AddDevice(const std::string& path, uint32_t uid = 0) { Add(path, kDevice, "", uid); }
  // A link that the system reports as one of the kernel's handles: on a
  // descriptor file system of its own unless its directory is on one.
  void AddMagicLink(const std::string& path, const std::string& target, uint32_t uid = 0) {
    Add(path, kLink, target, uid);
    if (!nodes_.back().descriptor_fs) {
      nodes_.back().dev = next_dev_++;
      nodes_.back().descriptor_fs = true;
    }
  }
  // A directory on a file system of its own whose entries stand for open
  // descriptors (/dev/fd); what is added below it is on it too.
  void AddDescriptorDir(const std::string& path, uint32_t uid = 0) {
    Add(path, kDir, "", uid);
    nodes_.back().dev = next_dev_++;
    nodes_.back().descriptor_fs = true;
  }
  // A descriptor node that is no link: examined, it reports what `stands_for`
  // is, and what is open on it is that file, as on macOS.
  void AddDescriptorNode(const std::string& path, const std::string& stands_for) {
    Add(path, kFile, "", 0);
    nodes_.back().stands_for = Find(stands_for);
  }
  void Chgrp(const std::string& path, uint32_t gid) { nodes_[static_cast<size_t>(Find(path))].gid = gid; }
  // Another process's owner change of the entry at `path`, unlogged.
  void Chown(const std::string& path, uint32_t uid) {
    Node& n = nodes_[static_cast<size_t>(Find(path))];
    n.uid = uid;
    n.changed = Stamp();
  }
  void SetAccessList(const std::string& path, std::vector<platform::AccessEntry> entries) {
    nodes_[static_cast<size_t>(Find(path))].acl = std::move(entries);
  }
  // The entry at `path` as an object of the file system `dev` whose inode
  // number is `ino` (another mount's numbers may repeat this one's).
  void SetIdentity(const std::string& path, uint64_t dev, uint64_t ino) {
    Node& n = nodes_[static_cast<size_t>(Find(path))];
    n.dev = dev;
    n.ino = ino;
  }
  // The permission bits of the entry itself.
  void Chmod(const std::string& path, uint32_t mode) { nodes_[static_cast<size_t>(Find(path))].mode = mode; }
  void AddSocket(const std::string& path, uint32_t uid = 0) { Add(path, kSocket, "", uid); }
  void AddFifo(const std::string& path, uint32_t uid = 0) { Add(path, kFifo, "", uid); }
  // Opening the directory at `path` for reading fails with EACCES from now
  // on, as on a network file system that does not let root read it.
  void SetUnreadable(const std::string& path) { nodes_[static_cast<size_t>(Find(path))].unreadable = true; }
  // A second name for the entry at `existing` (never a directory).
  void AddHardLink(const std::string& path, const std::string& existing) {
    int node = Find(existing);
    nodes_[static_cast<size_t>(ParentOf(path))].children.push_back({BaseName(path), node});
    nodes_[static_cast<size_t>(node)].links++;
    nodes_[static_cast<size_t>(node)].changed = Stamp();
    Notify(node);
  }
  // A second name for the directory at `existing`, as journaled HFS+ lets
  // the directory's owner make: its `..` stays its first parent.
  void AddDirectoryLink(const std::string& path, const std::string& existing) {
    int node = Find(existing);
    nodes_[static_cast<size_t>(ParentOf(path))].children.push_back({BaseName(path), node});
    nodes_[static_cast<size_t>(node)].names++;
  }
  // Relative names resolve from this directory.
  void SetCwd(const std::string& path) { cwd_ = Find(path); }
  void Remove(const std::string& path) { Notify(Unname(path)); }
  // An unlink of `path` under way: the count is lower, the name still
  // leads to the file. The directory's next settle completes it.
  void StartUnlink(const std::string& path) {
    int node = Find(path);
    nodes_[static_cast<size_t>(node)].links--;
    nodes_[static_cast<size_t>(node)].changed = Stamp();
    going_.push_back({ParentOf(path), BaseName(path)});
  }
  // rename(from, to) for a `to` that does not exist: the count stays.
  void Move(const std::string& from, const std::string& to) {
    int node = Unname(from);
    int parent = ParentOf(to);
    nodes_[parent].children.push_back({BaseName(to), node});
    nodes_[node].parent = parent;
    nodes_[node].links++;
    nodes_[node].changed = Stamp();
  }

  // The entry itself (a link's own record); -1 when absent.
  int Find(const std::string& path) const {
    int err = 0;
    return Resolve(1, path, false, &err, 0, false);
  }
  uint32_t Owner(const std::string& path) const { return nodes_[static_cast<size_t>(Find(path))].uid; }
  uint32_t Mode(const std::string& path) const { return nodes_[static_cast<size_t>(Find(path))].mode; }
  bool Exists(const std::string& path) const { return Find(path) > 0; }
  // Every node by its number, also those no name leads to any more: node
  // numbers run from 1 to NodeCount() - 1, the root being 1.
  int NodeCount() const { return static_cast<int>(nodes_.size()); }
  uint32_t NodeOwner(int node) const { return nodes_[static_cast<size_t>(node)].uid; }

  // Log lines that begin with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : log) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }

  platform::SystemConstants constants() const override {
    return platform::SystemConstants{kind, path_max, max_links};
  }

  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    if (int e = Begin("openat " + Where(at) + name + (nofollow ? " nofollow" : ""))) return e;
    int err = 0;
    int node = ResolveAt(at, name, !nofollow, &err);
    if (node < 0) return err;
    const Node& n = nodes_[static_cast<size_t>(node)];
    if (n.type == kLink) return ELOOP;
    if (n.type != kDir) return ENOTDIR;
    if (n.unreadable) return EACCES;
    return Open(node, Label(at, name), fd);
  }
  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    if (int e = Begin("open " + Where(at) + name)) return e;
    int err = 0;
    int node = ResolveAt(at, name, false, &err);
    if (node < 0) return err;
    Describe(node, info);
    if (info->Unopenable) {
      *fd = -1;
      return 0;
    }
    return Open(node, Label(at, name), fd);
  }
  int OpenListed(int at, const std::string& name, int* fd) override {
    if (int e = Begin("openlisted " + Where(at) + name)) return e;
    int err = 0;
    int node = ResolveAt(at, name, false, &err);
    if (node < 0) return err;
    platform::FileInfo info;
    Describe(node, &info);
    // The caller's record said it opens without side effects; a device
    // swapped in since is opened all the same, as the system would.
    if (info.Unopenable) opened_unopenable.push_back(Label(at, name));
    return Open(node, Label(at, name), fd);
  }
  // What OpenListed opened that opening could have had side effects on.
  std::vector<std::string> opened_unopenable;
  int Fstat(int fd, platform::FileInfo* info) override {
    if (int e = Begin("fstat " + Label(fd))) return e;
    Describe(fds_.at(fd).first, info);
    return 0;
  }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    if (int e = Begin("fstatat " + Where(at) + name)) return e;
    return Examine(at, name, false, info);
  }
  int ReadLink(int fd, int, const std::string&, std::string* target) override {
    if (int e = Begin("readlink " + Label(fd))) return e;
    const Node& n = nodes_[static_cast<size_t>(fds_.at(fd).first)];
    if (n.type != kLink) return EINVAL;
    *target = n.target;
    return 0;
  }
  // The facts of the node's volume, as its system would tell them: a type
  // the rule book takes for one that keeps owners, or one it does not, or
  // one whose entries stand for descriptors.
  int Volume(int fd, platform::VolumeFacts* facts) override {
    const std::string call = "volume " + Label(fd);
    if (log_volumes) log.push_back(call);
    if (int e = Injected(call)) return e;
    const Node& n = nodes_[static_cast<size_t>(Opened(fds_.at(fd).first))];
    const bool keeps = enforces_ownership && ignoring_ownership.count(n.dev) == 0;
    *facts = platform::VolumeFacts();
    if (kind == platform::SystemKind::Macos) {
      facts->TypeName = n.descriptor_fs ? "devfs" : granularity <= 1 ? "apfs" : "hfs";
      facts->Flags = platform::kMacosMountLocal | (keeps ? 0 : platform::kMacosMountIgnoreOwnership);
    } else {
      constexpr uint64_t kProc = 0x9fa0, kExt4 = 0xEF53, kFuse = 0x65735546;
      facts->Magic = n.descriptor_fs ? kProc : keeps ? kExt4 : kFuse;
      // A fixed disk, mounted by root.
      facts->Stack.push_back(platform::BlockDevice());
      facts->StackKnown = true;
      facts->MountRecordKnown = true;
    }
    if (volume_answer) volume_answer(n.dev, facts);
    return 0;
  }
  int AccessList(int fd, std::vector<platform::AccessEntry>* entries) override {
    if (int e = Begin("acl " + Label(fd))) return e;
    *entries = nodes_[static_cast<size_t>(fds_.at(fd).first)].acl;
    return 0;
  }
  int StatusAndAccessList(int fd, platform::FileInfo* info, std::vector<platform::AccessEntry>* entries) override {
    if (int e = Begin("fstatx " + Label(fd))) return e;
    Describe(fds_.at(fd).first, info);
    *entries = nodes_[static_cast<size_t>(fds_.at(fd).first)].acl;
    return 0;
  }
  void Creator(uint32_t* uid, uint32_t* mask) override {
    log.push_back("creator");
    *uid = 0;  // what MkdirAt makes is root's
    *mask = umask_;
  }
  int IsEmptyDirectory(int fd, bool* empty) override {
    if (int e = Begin("empty " + Label(fd))) return e;
    *empty = nodes_[static_cast<size_t>(fds_.at(fd).first)].children.empty();
    return 0;
  }
  int MkdirAt(int at, const std::string& name, uint32_t mode) override {
    char m[16];
    std::snprintf(m, sizeof m, "%04o", mode);
    if (int e = Begin("mkdirat " + Where(at) + name + " " + m)) return e;
    int parent = at == platform::kAtCwd ? cwd_ : fds_.at(at).first;
    if (nodes_[static_cast<size_t>(parent)].type != kDir) return ENOTDIR;
    if (name == "." || name == ".." || name == "/" || Child(parent, name) > 0) return EEXIST;
    nodes_.push_back(Node{kDir, "", 0, mode & ~umask_, parent, {}});
    nodes_.back().dev = nodes_[static_cast<size_t>(parent)].dev;
    nodes_.back().descriptor_fs = nodes_[static_cast<size_t>(parent)].descriptor_fs;
    // What the parent's list passes on to a new subdirectory, as macOS
    // does: each directory-inherit entry, marked inherited and for the new
    // one itself, not only for what is made inside it.
    for (const platform::AccessEntry& e : nodes_[static_cast<size_t>(parent)].acl) {
      if ((e.Flags & platform::kDirectoryInherit) == 0) continue;
      platform::AccessEntry inherited = e;
      inherited.Flags = (e.Flags & ~platform::kOnlyInherit) | platform::kInheritedEntry;
      nodes_.back().acl.push_back(inherited);
    }
    nodes_[static_cast<size_t>(parent)].children.push_back({name, static_cast<int>(nodes_.size() - 1)});
    return 0;
  }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override {
    if (int e = Begin("fchown " + Label(fd) + " " + Id(uid, gid))) return e;
    nodes_[static_cast<size_t>(fds_.at(fd).first)].uid = uid;
    nodes_[static_cast<size_t>(fds_.at(fd).first)].changed = Stamp();
    return 0;
  }
  uint64_t Now() override { return coarse_times ? now : now + seq_; }
  // Moves the clock on.
  void Sleep(uint64_t ns) override {
    Begin("sleep " + std::to_string(ns));
    now += ns;
  }
  int DirectoryNames(int fd, uint64_t* names) override {
    const std::string call = "dirnames " + Label(fd);
    if (log_dir_names) log.push_back(call);
    if (int e = Injected(call)) return e;
    *names = static_cast<uint64_t>(nodes_[static_cast<size_t>(fds_.at(fd).first)].names);
    return 0;
  }
  int Settle(int at) override {
    if (int e = Begin("settle " + Label(at))) return e;
    // Waits for the unlinks under way in the directory, which notify first.
    const int dir = fds_.at(at).first;
    for (size_t i = 0; i < going_.size();) {
      if (going_[i].first != dir) {
        ++i;
        continue;
      }
      auto& c = nodes_[static_cast<size_t>(dir)].children;
      for (size_t j = 0; j < c.size(); ++j) {
        if (c[j].first == going_[i].second) {
          Notify(c[j].second);
          c.erase(c.begin() + static_cast<std::ptrdiff_t>(j));
          break;
        }
      }
      going_.erase(going_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return 0;
  }
  int WatchLinks(int fd, int* watch) override {
    if (int e = Begin("watch " + Label(fd))) return e;
    *watch = next_watch_++;
    watches_[*watch] = Watch{fds_.at(fd).first, Label(fd), false};
    return 0;
  }
  int LinksChanged(int watch, bool* changed) override {
    if (int e = Begin("linkschanged " + watches_.at(watch).label)) return e;
    *changed = watches_.at(watch).changed && !silent_watches;
    return 0;
  }
  void Unwatch(int watch) override {
    log.push_back("unwatch " + watches_.at(watch).label);
    watches_.erase(watch);
  }
  // Watches armed and not ended.
  size_t WatchesArmed() const { return watches_.size(); }
  int OpenStream(int fd, std::unique_ptr<platform::DirStream>* stream, PathOp* failed_op) override {
    const std::string label = Label(fd);
    if (int e = Begin("opendir " + label)) {
      *failed_op = stream_failed_op;
      return e;
    }
    auto s = std::make_unique<Stream>(*this, label);
    s->dir = fds_.at(fd).first;
    s->entries.push_back({static_cast<uint64_t>(fds_.at(fd).first), "."});
    s->entries.push_back({1, ".."});
    const auto& c = nodes_[static_cast<size_t>(fds_.at(fd).first)].children;
    // Reverse creation order, so that only sorting gives the walk its order.
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      s->entries.push_back({static_cast<uint64_t>(it->second), it->first});
    }
    for (const std::string& g : ghost_names) s->entries.push_back({0, g});
    *stream = std::move(s);
    return 0;
  }
  // The op an OpenStream failure reports.
  PathOp stream_failed_op = PathOp::Fdopendir;

  void Close(int fd) override {
    log.push_back("close " + Label(fd));
    fds_.erase(fd);
    open_now--;
  }
  void CloseAll(int* fds, size_t n) override {
    for (size_t i = 0; i < n; ++i) Close(fds[i]);
  }
  int GetPwnam(const std::string& name, char*, size_t size, bool* found, uint32_t* uid) override {
    if (int e = Begin("getpwnam_r " + name + " " + std::to_string(size))) return e;
    if (pwnam_answer) {
      if (int e = pwnam_answer(size)) return e;
    }
    auto it = accounts.find(name);
    *found = it != accounts.end();
    if (*found) *uid = it->second;
    return 0;
  }

  void SetUmask(uint32_t mask) { umask_ = mask; }

 private:
  struct Stream : platform::DirStream {
    Stream(FakeFileSystem& fs, std::string label) : fs(fs), label(std::move(label)) {}
    int Next(uint64_t* ino, std::string_view* name, platform::EntryKind* kind, uint64_t* dev) override {
      if (fs.bulk_listing) return NextRecord(ino, name, kind, dev);
      const std::string call = "readdir " + label;
      if (fs.log_reads) fs.log.push_back(call);
      if (int e = fs.Injected(call)) return e;
      if (pos == entries.size()) {
        *name = std::string_view();
        return 0;
      }
      *ino = entries[pos].first;
      *name = entries[pos].second;
      *kind = platform::EntryKind::Unknown;
      if (fs.report_kinds && *ino != 0 && name->size() > 0 && *name != "." && *name != "..") {
        auto it = fs.nodes_[static_cast<size_t>(*ino)].type;
        *kind = it == kDir ? platform::EntryKind::Directory : platform::EntryKind::Other;
      }
      ++pos;
      return 0;
    }
    // The bulk listing's: a call per buffer, each entry as it is then.
    int NextRecord(uint64_t* ino, std::string_view* name, platform::EntryKind* kind, uint64_t* dev) {
      if (record == records.size()) {
        if (int e = fs.Begin("bulk " + label)) return e;
        records.clear();
        record = 0;
        while (records.size() < fs.bulk_records && pos < entries.size()) {
          const std::string& n = entries[pos++].second;
          if (entries[pos - 1].first == 0 || n == "." || n == "..") continue;
          const int node = fs.Child(dir, n);
          if (node < 0) continue;  // gone before this call
          platform::FileInfo info;
          fs.Describe(node, &info);
          const Type type = fs.nodes_[static_cast<size_t>(fs.Opened(node))].type;
          const platform::EntryKind k = info.IsDir                             ? platform::EntryKind::Directory
                                        : info.IsLink                          ? platform::EntryKind::Link
                                        : type == kDevice || type == kSocket ? platform::EntryKind::Special
                                                                               : platform::EntryKind::File;
          records.push_back({n, k, info.Dev, info.Ino});
        }
        if (records.empty()) {
          *name = std::string_view();
          return 0;
        }
      }
      const Record& r = records[record++];
      *name = r.name;
      *kind = r.kind;
      *dev = r.dev;
      *ino = r.ino;
      return 0;
    }
    struct Record {
      std::string name;
      platform::EntryKind kind;
      uint64_t dev, ino;
    };
    FakeFileSystem& fs;
    std::string label;
    std::vector<std::pair<uint64_t, std::string>> entries;
    size_t pos = 0;
    int dir = 0;  // the directory's node
    std::vector<Record> records;
    size_t record = 0;
  };

  int Open(int node, const std::string& label, int* fd) {
    if (open_limit >= 0 && open_now >= open_limit) return EMFILE;
    *fd = next_fd_++;
    fds_[*fd] = {node, label};
    open_now++;
    if (open_now > open_most) open_most = open_now;
    return 0;
  }
  // How a descriptor opened on `name` at `at` is named in the log: the
  // entry's path as far as the names tell it.
  std::string Label(int at, const std::string& name) const {
    if (at == platform::kAtCwd || name == "/") return name;
    if (name == ".") return Label(at);
    return Label(at) + (Label(at) == "/" ? "" : "/") + name;
  }
  static std::string Id(uint32_t uid, uint32_t gid) {
    return std::to_string(uid) + (gid == platform::kKeepGroup ? "" : ":" + std::to_string(gid));
  }
  std::string Label(int fd) const {
    auto it = fds_.find(fd);
    return it == fds_.end() ? "<bad fd " + std::to_string(fd) + ">" : it->second.second;
  }
  std::string Where(int at) const { return at == platform::kAtCwd ? "" : Label(at) + " "; }

  // Logs the call, runs the hook, and answers an injected failure if any.
  int Begin(const std::string& call) {
    log.push_back(call);
    if (on_call) on_call(call);
    return Injected(call);
  }

  // The next failure injected for `call`, or 0.
  int Injected(const std::string& call) {
    auto f = failures.find(call);
    if (f != failures.end() && !f->second.empty()) {
      int e = f->second.front();
      f->second.pop_front();
      return e;
    }
    const auto always = always_fails.find(call);
    return always != always_fails.end() ? always->second : 0;
  }

  struct Watch {
    int node;
    std::string label;
    bool changed;
  };
  void Notify(int node) {
    for (auto& w : watches_) {
      if (w.second.node == node) w.second.changed = true;
    }
  }
  // Takes the name away, lowering the count; answers the node it named.
  int Unname(const std::string& path) {
    int parent = ParentOf(path);
    auto& c = nodes_[static_cast<size_t>(parent)].children;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i].first == BaseName(path)) {
        int node = c[i].second;
        nodes_[static_cast<size_t>(node)].links--;
        nodes_[static_cast<size_t>(node)].changed = Stamp();
        c.erase(c.begin() + static_cast<std::ptrdiff_t>(i));
        return node;
      }
    }
    return -1;
  }

  static std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
  int ParentOf(const std::string& path) const {
    size_t slash = path.rfind('/');
    return slash == 0 ? 1 : Find(path.substr(0, slash));
  }
  void Add(const std::string& path, Type type, const std::string& target, uint32_t uid) {
    int parent = ParentOf(path);
    nodes_.push_back(Node{type, target, uid, type == kDir ? 0755u : 0644u, parent, {}});
    nodes_.back().dev = nodes_[static_cast<size_t>(parent)].dev;
    nodes_.back().descriptor_fs = nodes_[static_cast<size_t>(parent)].descriptor_fs;
    nodes_[static_cast<size_t>(parent)].children.push_back({BaseName(path), static_cast<int>(nodes_.size() - 1)});
  }
  int Child(int dir, const std::string& name) const {
    for (const auto& c : nodes_[static_cast<size_t>(dir)].children) {
      if (c.first == name) return c.second;
    }
    return -1;
  }

  // Path resolution from `start` (the root for absolute paths); a final link
  // is followed when `follow` or the path ends in "/".
  int Resolve(int start, const std::string& path, bool follow, int* err, int depth = 0,
              bool limited = true) const {
    if (path.empty()) {
      *err = ENOENT;
      return -1;
    }
    if (limited && path.size() >= path_max) {
      *err = ENAMETOOLONG;
      return -1;
    }
    if (depth > 40) {
      *err = ELOOP;
      return -1;
    }
    int cur = path[0] == '/' ? 1 : start;
    const bool trailing = path.back() == '/';
    size_t i = 0;
    while (i < path.size()) {
      while (i < path.size() && path[i] == '/') ++i;
      if (i == path.size()) break;
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      std::string name = path.substr(i, j - i);
      size_t k = j;
      while (k < path.size() && path[k] == '/') ++k;
      const bool last = k == path.size();
      i = j;
      if (nodes_[static_cast<size_t>(cur)].type != kDir) {
        *err = ENOTDIR;
        return -1;
      }
      if (name == ".") continue;
      if (name == "..") {
        cur = nodes_[static_cast<size_t>(cur)].parent;
        continue;
      }
      int next = Child(cur, name);
      if (next < 0) {
        *err = ENOENT;
        return -1;
      }
      if (nodes_[static_cast<size_t>(next)].type == kLink && (!last || follow || trailing)) {
        next = Resolve(cur, nodes_[static_cast<size_t>(next)].target, true, err, depth + 1, limited);
        if (next < 0) return -1;
      }
      cur = next;
    }
    if (trailing && nodes_[static_cast<size_t>(cur)].type != kDir) {
      *err = ENOTDIR;
      return -1;
    }
    return cur;
  }
  int ResolveAt(int at, const std::string& name, bool follow, int* err) const {
    return Resolve(at == platform::kAtCwd ? cwd_ : fds_.at(at).first, name, follow, err);
  }
  // What is open on `node`: a descriptor node opens as what it stands for.
  int Opened(int node) const {
    const int s = nodes_[static_cast<size_t>(node)].stands_for;
    return s > 0 ? s : node;
  }
  void Describe(int node, platform::FileInfo* info) const {
    const Node& n = nodes_[static_cast<size_t>(Opened(node))];
    info->IsDir = n.type == kDir;
    info->IsLink = n.type == kLink;
    info->Unopenable = (n.type == kDevice || n.type == kSocket) && !open_special_files;
    info->IsDevice = n.type == kDevice;
    info->Dev = n.dev;
    info->Ino = n.ino != 0 ? n.ino : static_cast<uint64_t>(Opened(node));
    info->Uid = n.uid;
    info->Gid = n.gid;
    info->Mode = n.mode;
    info->Links = static_cast<uint64_t>(n.links);
    info->Changed = n.changed;
  }
  int Examine(int at, const std::string& name, bool follow, platform::FileInfo* info) const {
    int err = 0;
    int node = ResolveAt(at, name, follow, &err);
    if (node < 0) return err;
    Describe(node, info);
    return 0;
  }

  std::vector<Node> nodes_;
  std::map<int, std::pair<int, std::string>> fds_;  // descriptor → node, label
  int next_fd_ = 3;
  std::map<int, Watch> watches_;
  int next_watch_ = 1;
  uint64_t next_dev_ = 2;
  uint64_t Stamp() { return coarse_times ? now : now + ++seq_; }

  uint64_t seq_ = 0;
  std::vector<std::pair<int, std::string>> going_;  // unlinks under way: directory, name
  int cwd_ = 1;
  uint32_t umask_ = 022;
};
