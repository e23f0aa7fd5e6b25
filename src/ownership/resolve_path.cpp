#include "ownership/resolve_path.h"

#include <cerrno>
#include <utility>

#include "platform/interrupted.h"

int PathResolver::Root(ExaminedEntry* root) {
  int fd = -1;
  int err = platform::RepeatIfInterruptedError([&] { return fs_.OpenEntry(platform::kAtCwd, "/", &fd, &root->Info); });
  if (err != 0) return err;
  root->Fd = OpenFd(fs_, fd);
  return 0;
}

int PathResolver::Start(const std::string& path, ExaminedEntry* start) {
  if (!path.empty() && path[0] == '/') return Root(start);
  start->Fd = OpenFd(fs_, platform::kAtCwd);
  start->Info = platform::FileInfo{};
  start->Info.IsDir = true;
  return 0;
}

// A second descriptor of the directory `dir`, for a result that is the
// directory resolution started from.
int PathResolver::Reopen(const ExaminedEntry& dir, ExaminedEntry* out) {
  int fd = -1;
  int err = platform::RepeatIfInterruptedError([&] { return fs_.OpenEntry(dir.Fd.Get(), ".", &fd, &out->Info); });
  if (err != 0) return err;
  out->Fd = OpenFd(fs_, fd);
  return 0;
}

int PathResolver::Examined(const ExaminedEntry& dir, platform::FileInfo* info) {
  if (dir.Fd.Get() != platform::kAtCwd) {
    *info = dir.Info;
    return 0;
  }
  return platform::RepeatIfInterruptedError([&] { return fs_.StatAt(platform::kAtCwd, ".", info); });
}

bool PathResolver::MadeHere(const platform::FileInfo& info) const {
  for (const auto& m : made_) {
    if (m.first == info.Dev && m.second == info.Ino) return true;
  }
  return false;
}

bool linkIsTrusted(const platform::FileInfo& link, const platform::FileInfo& holder,
                   const platform::FileInfo& target) {
  if ((holder.Mode & 022) != 0) return link.Uid == 0 && holder.Uid == 0;
  return (link.Uid == 0 || link.Uid == target.Uid) && (holder.Uid == 0 || holder.Uid == target.Uid);
}

int PathResolver::Step(ExaminedEntry& dir, bool release, const std::string& name, bool follow, bool mustBeDir,
                       ExaminedEntry* out, bool* wasLink) {
  int fd = -1;
  platform::FileInfo info;
  int err = platform::RepeatIfInterruptedError([&] { return fs_.OpenEntry(dir.Fd.Get(), name, &fd, &info); });
  if (err != 0) return err;
  OpenFd entry(fs_, fd);
  *wasLink = info.IsLink;
  if (name == ".." && bound_ && info.Uid != boundUid_ && !MadeHere(info)) untrusted_ = true;
  if (info.IsLink && follow) {
    bool magic = false;
    err = platform::RepeatIfInterruptedError([&] { return fs_.IsMagicLink(entry.Get(), &magic); });
    if (err != 0) return err;
    if (magic) {
      untrusted_ = true;
      return EPERM;
    }
    if (++links_ > fs_.MaxLinks()) return ELOOP;
    platform::FileInfo holder;
    if ((err = Examined(dir, &holder)) != 0) return err;
    std::string target;
    err = platform::RepeatIfInterruptedError([&] { return fs_.ReadLink(entry.Get(), dir.Fd.Get(), name, &target); });
    if (err != 0) return err;
    entry.Reset();
    if (target.empty()) return ENOENT;
    // The link's own text is its owner's way to its target: only links
    // inside it bind the ".." steps that follow them there.
    const bool outerBound = bound_;
    const uint32_t outerUid = boundUid_;
    bound_ = false;
    bool ignored = false;
    if (target[0] == '/') {
      if (release) dir = ExaminedEntry();
      ExaminedEntry root;
      err = Root(&root);
      if (err == 0) err = Walk(root, true, target, true, mustBeDir, out, &ignored);
    } else {
      err = Walk(dir, release, target, true, mustBeDir, out, &ignored);
    }
    if (err != 0 || !bound_) {
      bound_ = outerBound;
      boundUid_ = outerUid;
    }
    if (err != 0) return err;
    if (!linkIsTrusted(info, holder, out->Info)) untrusted_ = true;
    // Where the link leads was chosen by its owner, or, for root's link in
    // someone's directory, by whoever put it there.
    if (info.Uid != 0 || holder.Uid != 0) {
      bound_ = true;
      boundUid_ = info.Uid != 0 ? info.Uid : holder.Uid;
    }
    return 0;
  }
  if (mustBeDir && !info.IsDir) return ENOTDIR;
  out->Info = info;
  out->Fd = std::move(entry);
  out->Dir = OpenFd();
  out->Name.clear();
  if (!info.IsDir) {
    // Changed by name later, or checked against its name: keep the
    // directory that holds it.
    ExaminedEntry holder;
    if (release) {
      holder = std::move(dir);
    } else if ((err = Reopen(dir, &holder)) != 0) {
      return err;
    }
    out->Dir = std::move(holder.Fd);
    out->Name = name;
  }
  if (release) dir = ExaminedEntry();
  return 0;
}

int PathResolver::Walk(ExaminedEntry& start, bool release, const std::string& text, bool followLast,
                       bool mustBeDirLast, ExaminedEntry* out, bool* lastIsLink) {
  ExaminedEntry* cur = &start;
  ExaminedEntry reached;
  bool any = false;
  *lastIsLink = false;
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
    ExaminedEntry next;
    bool wasLink = false;
    int err = Step(*cur, release, text.substr(i, j - i), !last || followLast || trailing,
                   !last || mustBeDirLast || trailing, &next, &wasLink);
    if (err != 0) return err;
    if (last) *lastIsLink = wasLink && !trailing;
    reached = std::move(next);
    cur = &reached;
    release = true;  // what this walk reached is its own
    any = true;
    i = k;
  }
  if (any) {
    *out = std::move(reached);
    return 0;
  }
  // Nothing but separators: the start itself.
  if (!release || !start.Fd.IsOpen()) return Reopen(start, out);
  *out = std::move(start);
  return 0;
}

int resolvePath(platform::FileSystem& fs, const std::string& path, bool followLast, ResolvedPath* out) {
  if (path.empty()) return ENOENT;
  if (path.size() >= fs.PathMax()) return ENAMETOOLONG;
  PathResolver resolver(fs);
  ExaminedEntry start;
  int err = resolver.Start(path, &start);
  if (err != 0) return err;
  err = resolver.Walk(start, true, path, followLast, false, &out->Entry, &out->LastIsLink);
  out->Untrusted = resolver.Untrusted();
  return err;
}
