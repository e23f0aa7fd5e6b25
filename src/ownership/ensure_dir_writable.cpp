#include "ownership/ensure_dir_writable.h"

#include <cstdint>
#include <utility>

#include "ownership/hand_over.h"
#include "ownership/lookup_account.h"
#include "ownership/make_dir_tree.h"

MaybeFailure ensureDirWritable(platform::FileSystem& fs, const std::string& dirPath,
                               const std::string& userName) {
  ResolvedPath made;
  MaybeFailure failed = makeDirTree(fs, dirPath, 0755, &made);
  if (failed) return Failure::Wrap("can't create dir " + dirPath + ": ", *failed);
  if (userName.empty()) return std::nullopt;
  auto [id, lookup] = getUidByLogin(fs, userName);
  if (lookup) return lookup;
  // The owner change lands on the directory just made or found, not on
  // whatever the path names by now.
  return HandOver(fs, dirPath, std::move(made), static_cast<uint32_t>(id), false);
}
