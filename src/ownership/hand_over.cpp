#include "ownership/hand_over.h"

#include <cerrno>

#include "ownership/lookup_account.h"
#include "ownership/owned_only.h"
#include "ownership/sole_name.h"
#include "ownership/walk_tree.h"
#include "platform/interrupted.h"

namespace {

// Whether the top, a file other than a directory examined through `fd`,
// has no name but `name` in `at`: the sole-name check on its own, with a
// settle of its own.
int topHasSoleName(platform::FileSystem& fs, int fd, int at, const std::string& name, bool* sole) {
  const uint64_t clock = fs.Now();
  platform::FileInfo info;
  int err = platform::RepeatIfInterruptedError([&] { return fs.Fstat(fd, &info); });
  SoleNameCheck check;
  if (err == 0) err = check.Begin(fs, fd, info, clock);
  SoleNameCheck* checks[] = {&check};
  uint64_t left = kMostSoleNameWait;
  if (err == 0) waitForChangeTimes(fs, checks, 1, &left);
  if (err == 0) err = platform::RepeatIfInterruptedError([&] { return fs.Settle(at); });
  if (err == 0) err = check.Finish(at, name, sole);
  return err;
}

// Changes the owner of one examined entry through the descriptor it was
// examined through. What handedOverOnlyIfOwned names (devices, entries the
// system cannot open without side effects, anything in a directory with a
// second name, `linked`) is never changed: left as it is when it is the
// account's already, and refused otherwise. An entry other than a directory
// that is not the account's yet could be a second name of a file anywhere on
// the file system: it is refused unless it has no name but this one (`sole`).
MaybeFailure changeOwner(platform::FileSystem& fs, const std::string& path, int fd, const platform::FileInfo& info,
                         bool sole, bool linked, uint32_t uid) {
  const MaybeFailure refused = Failure::Path(PathOp::Chown, path, EPERM);
  if (handedOverOnlyIfOwned(info, linked)) return info.Uid == uid ? std::nullopt : refused;
  if (!info.IsDir && info.Uid != uid && (info.Links > 1 || !sole)) return refused;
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
  const ExaminedEntry& entry = top.Entry;
  bool sole = false;
  bool linked = false;
  if (entry.Info.IsDir) {
    int err = hasSecondName(fs, entry.Fd.Get(), &linked);
    if (err != 0) return Failure::Path(PathOp::Lstat, dirPath, err);
  } else if (!handedOverOnlyIfOwned(entry.Info, false) && entry.Info.Uid != uid && entry.Info.Links == 1) {
    int err = topHasSoleName(fs, entry.Fd.Get(), entry.Dir.Get(), entry.Name, &sole);
    if (err != 0) return Failure::Path(PathOp::Lstat, dirPath, err);
  }
  MaybeFailure failed = changeOwner(fs, dirPath, entry.Fd.Get(), entry.Info, sole, linked, uid);
  if (failed) return failed;
  // Examined as a link (no trailing separator), the top is all the walk
  // would visit, and it has changed already.
  if (!recursive || !entry.Info.IsDir || top.LastIsLink) return std::nullopt;

  WalkOptions options;
  options.Owner = uid;
  return walkTree(
      fs, dirPath, std::move(top.Entry),
      [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
        if (failure) return failure;
        if (e.Top) return std::nullopt;
        return changeOwner(fs, e.Path, e.Fd, e.Info, e.SoleName, e.InLinkedDirectory, uid);
      },
      options);
}
