/*
 * Gives a path to an account in stages: the name becomes a number, the path is resolved to an
 * entry, and that entry, then on request the tree below it, changes owner. The top and the walked
 * entries go through the same changeOwner, so the same refusals hold for both. The first failure
 * is returned at once.
 */
#include "commands/fs/utils/access_unix.h"

#include <cerrno>

#include "commands/fs/utils/lookup_account.h"
#include "commands/fs/utils/walk_tree.h"
#include "platform/interrupted.h"

namespace {

// Changes the owner of one examined entry: through its descriptor when it
// has one, else by its name in its directory.
MaybeFailure changeOwner(platform::FileSystem& fs, const std::string& path, int fd, int at, const std::string& name,
                         const platform::FileInfo& info, uint32_t uid) {
  // Another name of this file may lie outside the tree being handed over. A file with 2 links
  // owned by 0 is refused for uid 501, but goes on if 501 owns it already. Directories are exempt,
  // as their link count can include their subdirectories.
  if (!info.IsDir && info.Links > 1 && info.Uid != uid) return Failure::Path("chown", path, EPERM);
  int err = platform::RepeatIfInterruptedError([&] {
    return fd >= 0 ? fs.ChownFd(fd, uid, platform::kKeepGroup) : fs.ChownAt(at, name, uid, platform::kKeepGroup);
  });
  if (err != 0) return Failure::Path("chown", path, err);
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
  // Must come before the cast below: an id of -1 would become 4294967295, which chown takes as
  // "leave the owner alone".
  if (lookup) return lookup;
  ResolvedPath top;
  int err = resolvePath(fs, dirPath, true, &top);
  if (err != 0) return Failure::Path("chown", dirPath, err);
  return HandOver(fs, dirPath, std::move(top), static_cast<uint32_t>(id), recursive);
}

MaybeFailure HandOver(platform::FileSystem& fs, const std::string& dirPath, ResolvedPath top, uint32_t uid,
                      bool recursive) {
  if (top.Untrusted) return Failure::Path("chown", dirPath, EPERM);
  const Place& entry = top.Entry;
  MaybeFailure failed = changeOwner(fs, dirPath, entry.Fd.Get(), entry.Dir.Get(), entry.Name, entry.Info, uid);
  if (failed) return failed;
  // Examined as a link (no trailing separator), the top is all the walk
  // would visit, and it has changed already.
  if (!recursive || !entry.Info.IsDir || top.LastIsLink) return std::nullopt;

  WalkLimits limits;
  // With ByName the walk examines entries by name and opens just the directories. Without it, an
  // open descriptor ties the link count that changeOwner checks to the very entry that changes.
  limits.ByName = fs.HardLinksProtected();
  return walkTree(
      fs, dirPath, std::move(top.Entry),
      [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
        if (failure) return failure;
        // The walk visits the top too, but its owner was changed above.
        if (e.Top) return std::nullopt;
        return changeOwner(fs, e.Path, e.Fd, e.At, e.Name, e.Info, uid);
      },
      limits);
}
