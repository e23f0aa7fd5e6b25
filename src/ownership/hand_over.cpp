#include "ownership/hand_over.h"

#include <cerrno>
#include <utility>

#include "ownership/lookup_account.h"
#include "ownership/root_alone.h"
#include "ownership/trust_rules.h"
#include "ownership/walk_tree.h"

namespace {

// Made only when refused: a failure holds a copy of the path.
MaybeFailure Refused(const std::string& path) { return Failure::Path(PathOp::Chown, path, EPERM); }

// Changes the owner of one examined entry through the descriptor it was
// examined through. What HandedOverOnlyIfOwned names (devices, entries the
// system cannot open without side effects, anything in a directory with a
// second name, `linked`) is never changed: left as it is when it is the
// account's already, and refused otherwise; a device also where the volume
// holding it (asked through `fd`, or its directory `at` where it has none)
// does not vouch for that owner. An entry that NeedsSoleNameCheck is
// refused unless it has no name but this one (`sole`).
MaybeFailure ChangeOwner(platform::FileSystem& fs, const std::string& path, int at, int fd,
                         const platform::FileInfo& info, bool sole, bool linked, uint32_t uid) {
  if (HandedOverOnlyIfOwned(info, linked)) {
    if (info.Uid != uid) return Refused(path);
    // Who may use what it stands for is its owner's, and only the volume
    // says who that is.
    if (info.IsDevice && !AskVolumeVouches(fs, fd >= 0 ? fd : at)) return Refused(path);
    return std::nullopt;
  }
  if (NeedsSoleNameCheck(info, uid, linked) && !sole) return Refused(path);
  int err = fs.ChownFd(fd, uid, platform::kKeepGroup);
  if (err != 0) return Failure::Path(PathOp::Chown, path, err);
  return std::nullopt;
}

}  // namespace

MaybeFailure GrantWriteAccess(platform::FileSystem& fs, const std::string& dirPath,
                              const std::string& username, bool recursive) {
  auto [id, lookup] = getUidByLogin(fs, username);
  if (lookup) return lookup;
  ResolvedPath top;
  int err = ResolvePath(fs, dirPath, true, &top);
  if (err != 0) return Failure::Path(PathOp::Chown, dirPath, err);
  return HandOver(fs, dirPath, std::move(top), static_cast<uint32_t>(id), recursive);
}

MaybeFailure HandOver(platform::FileSystem& fs, const std::string& dirPath, ResolvedPath top, uint32_t uid,
                      bool recursive) {
  if (top.Untrusted) return Failure::Path(PathOp::Chown, dirPath, EPERM);
  WalkOptions options;
  options.Owner = uid;
  // Examined as a link (no trailing separator), the top is all the walk
  // would visit.
  options.Descend = recursive && !top.LastIsLink;
  // Where only root may write, the account can neither add nor take a
  // name: a count of one read through the descriptor is the file's only
  // name, while the directory stays root's, so it is handed over last.
  options.RootAloneForm = true;
  return walkTree(
      fs, dirPath, std::move(top.Entry),
      [&](const WalkEntry& e, const MaybeFailure& failure) -> MaybeFailure {
        if (failure) return failure;
        return ChangeOwner(fs, e.Path, e.At, e.Fd, e.Info, e.SoleName, e.InLinkedDirectory, uid);
      },
      options);
}
