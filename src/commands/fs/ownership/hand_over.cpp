#include "commands/fs/ownership/hand_over.h"

#include <cerrno>

#include "commands/fs/ownership/lookup_account.h"
#include "commands/fs/ownership/walk_tree.h"
#include "platform/interrupted.h"

namespace {

// Whether an entry other than a directory, examined as `info` through `fd`,
// may be a name for a file outside the tree: one with a second name.
//
// A count of one read through the descriptor proves little alone: the name
// may since have been taken from a file that has another one, and an unlink
// lowers the count before its name disappears. Change times cannot tell
// either where they have the resolution of a clock tick. So, in this order:
//  1. a watch on the file itself for changes of its count;
//  2. the count, which must be one;
//  3. the settle: an unlink or rename of a name in the directory holds the
//     directory from before it lowers a count until after the name is gone
//     and its notification is queued;
//  4. the name, which must lead to the same file, with a count of one;
//  5. no change of the count notified since 1.
// A second name would be one that 2 counted (refused), one going away at 2
// (it holds the directory across 3, so 4 cannot find it), or one made after
// 1 (notified by its link before anything could act on it under its
// directory, so before 4 and found at 5).
MaybeFailure refuseLinkedElsewhere(platform::FileSystem& fs, const std::string& path, int fd, int at,
                                   const std::string& name, const platform::FileInfo& info) {
  const MaybeFailure refused = Failure::Path(PathOp::Chown, path, EPERM);
  if (info.Links > 1) return refused;
  if (fd < 0) return std::nullopt;  // examined by name and changed by name
  int watch = -1;
  int err = platform::RepeatIfInterruptedError([&] { return fs.WatchLinks(fd, &watch); });
  if (err != 0) return Failure::Path(PathOp::Lstat, path, err);
  platform::FileInfo counted, named;
  bool changed = true;
  err = platform::RepeatIfInterruptedError([&] { return fs.Fstat(fd, &counted); });
  if (err == 0) err = platform::RepeatIfInterruptedError([&] { return fs.Settle(at); });
  if (err == 0) err = platform::RepeatIfInterruptedError([&] { return fs.StatAt(at, name, &named); });
  if (err == 0) err = platform::RepeatIfInterruptedError([&] { return fs.LinksChanged(watch, &changed); });
  fs.Unwatch(watch);
  if (err != 0) return Failure::Path(PathOp::Lstat, path, err);
  if (changed || counted.Links > 1 || named.Dev != counted.Dev || named.Ino != counted.Ino || named.Links > 1 ||
      named.Changed != counted.Changed) {
    return refused;
  }
  return std::nullopt;
}

// Changes the owner of one examined entry: through its descriptor when it
// has one, else by its name in its directory.
MaybeFailure changeOwner(platform::FileSystem& fs, const std::string& path, int fd, int at, const std::string& name,
                         const platform::FileInfo& info, uint32_t uid) {
  if (!info.IsDir && info.Uid != uid) {
    if (MaybeFailure failed = refuseLinkedElsewhere(fs, path, fd, at, name, info)) return failed;
  }
  int err = platform::RepeatIfInterruptedError([&] {
    return fd >= 0 ? fs.ChownFd(fd, uid, platform::kKeepGroup) : fs.ChownAt(at, name, uid, platform::kKeepGroup);
  });
  if (err != 0) return Failure::Path(PathOp::Chown, path, err);
  return std::nullopt;
}

}  // namespace

std::pair<int64_t, MaybeFailure> getUidByLogin(platform::FileSystem& fs, const std::string& userName) {
  Fallible<int64_t> id = lookupAccount(fs, userName);
  if (!id.ok()) return {-1, Failure::Wrap("user " + userName + " not found. ", id.failure())};
  return {*id, std::nullopt};
}

MaybeFailure GrantWriteAccess(platform::FileSystem& fs, const std::string& dirPath,
                              const std::string& username, bool recursive) {
  auto [id, lookup] = getUidByLogin(fs, username);
  if (lookup) return lookup;
  ResolvedPath top;
  int err = resolvePath(fs, dirPath, true, &top);
  if (err != 0) return Failure::Path(PathOp::Chown, dirPath, err);
  return HandOver(fs, dirPath, std::move(top), static_cast<uint32_t>(id), recursive);
}

MaybeFailure HandOver(platform::FileSystem& fs, const std::string& dirPath, ResolvedPath top, uint32_t uid,
                      bool recursive) {
  if (top.Untrusted) return Failure::Path(PathOp::Chown, dirPath, EPERM);
  const Place& entry = top.Entry;
  MaybeFailure failed = changeOwner(fs, dirPath, entry.Fd.Get(), entry.Dir.Get(), entry.Name, entry.Info, uid);
  if (failed) return failed;
  // Examined as a link (no trailing separator), the top is all the walk
  // would visit, and it has changed already.
  if (!recursive || !entry.Info.IsDir || top.LastIsLink) return std::nullopt;

  WalkLimits limits;
  limits.ByName = fs.HardLinksProtected();
  return walkTree(
      fs, dirPath, std::move(top.Entry),
      [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
        if (failure) return failure;
        if (e.Top) return std::nullopt;
        return changeOwner(fs, e.Path, e.Fd, e.At, e.Name, e.Info, uid);
      },
      limits);
}
