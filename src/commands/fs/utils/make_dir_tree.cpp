#include "commands/fs/utils/make_dir_tree.h"

#include <cerrno>

#include "commands/fs/utils/retry.h"

Status makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode) {
  platform::FileInfo info;
  if (retryOnEintr([&] { return fs.Stat(path, &info); }) == 0) {
    if (info.IsDir) return std::nullopt;
    return Failure::Path("mkdir", path, ENOTDIR);
  }

  // The last element ends at i (trailing separators dropped) and begins at j.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    Status parent = makeDirTree(fs, path.substr(0, j - 1), mode);
    if (parent) return parent;
  }

  int err = retryOnEintr([&] { return fs.Mkdir(path, mode); });
  if (err == 0) return std::nullopt;
  // Someone else made it meanwhile, or the path ends in ".".
  if (retryOnEintr([&] { return fs.Lstat(path, &info); }) == 0 && info.IsDir) return std::nullopt;
  return Failure::Path("mkdir", path, err);
}
