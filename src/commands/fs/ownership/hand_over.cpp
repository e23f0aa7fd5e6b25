#include "commands/fs/ownership/hand_over.h"

#include <cerrno>

#include "commands/fs/ownership/lookup_account.h"
#include "commands/fs/ownership/walk_tree.h"
#include "platform/interrupted.h"

namespace {

// Whether an entry other than a directory, examined as `info`, may be a
// name for a file outside the tree: one with a second name. Examined through
// its descriptor, a link count of one can be read while a rename is taking the name
// away from a file that has another one elsewhere, so the check waits for
// renames in the directory to settle, then requires that the name still
// leads to the file and that nothing changed the file's names meanwhile.
MaybeFailure refuseLinkedElsewhere(platform::FileSystem& fs, const std::string& path, int at,
                                   const std::string& name, const platform::FileInfo& info, bool settled) {
  const MaybeFailure refused = Failure::Path(PathOp::Chown, path, EPERM);
  if (info.Links > 1) return refused;
  // The name's examination describes the same file as the descriptor
  // would, once it is known to be the same file.
  platform::FileInfo named;
  int err = settled ? 0 : platform::RepeatIfInterruptedError([&] { return fs.Settle(at); });
  if (err == 0) err = platform::RepeatIfInterruptedError([&] { return fs.StatAt(at, name, &named); });
  if (err != 0) return Failure::Path(PathOp::Lstat, path, err);
  if (!platform::SameObject(named, info) || named.Links > 1 || named.Changed != info.Changed) {
    return refused;
  }
  return std::nullopt;
}

// Changes the owner of one examined entry through the descriptor it was
// examined through (`at` and `name` only name it for the checks). An entry
// the system cannot open without side effects has no descriptor, and a
// change by name could land on whatever was renamed over that name
// meanwhile: it is never changed, only left as it is when it is the
// account's already, and refused otherwise.
MaybeFailure changeOwner(platform::FileSystem& fs, const std::string& path, int fd, int at, const std::string& name,
                         const platform::FileInfo& info, bool settled, uint32_t uid) {
  if (info.Unopenable) {
    if (info.Uid == uid) return std::nullopt;
    return Failure::Path(PathOp::Chown, path, EPERM);
  }
  if (!info.IsDir && info.Uid != uid) {
    if (MaybeFailure failed = refuseLinkedElsewhere(fs, path, at, name, info, settled)) return failed;
  }
  int err = platform::RepeatIfInterruptedError([&] { return fs.ChownFd(fd, uid, platform::kKeepGroup); });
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
  MaybeFailure failed = changeOwner(fs, dirPath, entry.Fd.Get(), entry.Dir.Get(), entry.Name, entry.Info, false, uid);
  if (failed) return failed;
  // Examined as a link (no trailing separator), the top is all the walk
  // would visit, and it has changed already.
  if (!recursive || !entry.Info.IsDir || top.LastIsLink) return std::nullopt;

  return walkTree(
      fs, dirPath, std::move(top.Entry),
      [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
        if (failure) return failure;
        if (e.Top) return std::nullopt;
        return changeOwner(fs, e.Path, e.Fd, e.At, e.Name, e.Info, e.Settled, uid);
      });
}
