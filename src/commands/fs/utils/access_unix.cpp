#include "commands/fs/utils/access_unix.h"

#include "commands/fs/utils/lookup_account.h"
#include "commands/fs/utils/retry.h"
#include "commands/fs/utils/walk_tree.h"

std::pair<int64_t, Status> getUidByLogin(platform::FileSystem& fs, const std::string& userName) {
  Fallible<int64_t> id = lookupAccount(fs, userName);
  if (!id.ok()) return {-1, Failure::Wrap("user " + userName + " not found. ", id.failure())};
  return {*id, std::nullopt};
}

Status GrantWriteAccess(platform::FileSystem& fs, const std::string& dirPath,
                        const std::string& username, bool recursive) {
  auto [id, lookup] = getUidByLogin(fs, username);
  if (lookup) return lookup;
  const uint32_t uid = static_cast<uint32_t>(id);

  int err = retryOnEintr([&] { return fs.Chown(dirPath, uid, platform::kKeepGroup); });
  if (err != 0) return Failure::Path("chown", dirPath, err);
  if (!recursive) return std::nullopt;

  platform::FileInfo info;
  err = retryOnEintr([&] { return fs.Stat(dirPath, &info); });
  if (err != 0) return Failure::Path("stat", dirPath, err);
  if (!info.IsDir) return std::nullopt;

  return walkTree(fs, dirPath, [&](const WalkEntry& entry, const Status& failure) -> Status {
    if (failure) return failure;
    if (entry.Path == dirPath) return std::nullopt;  // the top: changed above
    int e = retryOnEintr([&] { return fs.ChownAt(entry.At, entry.Name, uid, platform::kKeepGroup); });
    if (e == 0) return std::nullopt;
    if (!entry.Examined) {
      // Fail as examining it first would have: an entry gone since its
      // directory was listed is a failed examination, not a refused change.
      platform::FileInfo info;
      int examined = retryOnEintr([&] { return fs.StatAt(entry.At, entry.Name, &info); });
      if (examined != 0) return Failure::Path("lstat", entry.Path, examined);
    }
    return Failure::Path("chown", entry.Path, e);
  });
}
