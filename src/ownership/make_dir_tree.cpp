#include "ownership/make_dir_tree.h"

#include <cerrno>

#include "ownership/dir_levels.h"
#include "platform/interrupted.h"

namespace {

// Whether the directory examined as `info` can be the one just made in the
// directory examined as `parent`: the process's and with the mode asked for
// (`perm`), plus the set-group-id bit that Linux passes on from a parent
// that has it.
bool isAsMade(const platform::FileInfo& info, const platform::FileInfo& parent, uint32_t creator,
              uint32_t perm) {
  if (!info.IsDir || info.IsLink || info.Uid != creator) return false;
  if (info.Mode == perm) return true;
  return (parent.Mode & 02000) != 0 && info.Mode == (perm | 02000);
}

}  // namespace

MaybeFailure makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode, MadeDir* made) {
  if (path.empty()) return Failure::Path(PathOp::Mkdir, path, ENOENT);
  PathResolver resolver(fs);
  bool creator_known = false;  // asked once, at the first level made
  uint32_t creator = 0, mask = 0;
  int err = resolver.Start(path);
  if (err != 0) return Failure::Path(PathOp::Mkdir, path, err);

  // Each level is one element more than the level before it. A level is
  // examined as stat would (following a final link, a trailing separator
  // requiring a directory); only a level that cannot be examined is created,
  // and one that then turns out to exist as a directory (made meanwhile, or
  // an element "." or "..") is accepted.
  size_t begin = 0;
  for (size_t end : dirLevels(path)) {
    size_t a = begin, b = end;
    begin = end;
    while (a < b && path[a] == '/') ++a;
    const bool trailing = b > a && path[b - 1] == '/';
    while (b > a && path[b - 1] == '/') --b;
    if (a == b) continue;  // the root itself
    const std::string name = path.substr(a, b - a);
    auto failed = [&](int e) { return Failure::Path(PathOp::Mkdir, path.substr(0, end), e); };
    if (end >= fs.PathMax()) return failed(ENAMETOOLONG);

    bool wasLink = false;
    // A failed step stands where it stood, for the creation.
    err = resolver.Step(name, kFollowLink | (trailing ? kMustBeDir : kEntryItself), &wasLink);
    if (err == 0 && !resolver.Reached().IsDir) return failed(ENOTDIR);
    if (err == 0) continue;
    // Creating beyond a link someone else may have planted would create in
    // a directory of theirs choosing.
    if (resolver.Untrusted()) return failed(EPERM);
    const platform::FileInfo parent = resolver.Here();
    const int at = resolver.HereFd();
    int made_err = platform::RepeatIfInterruptedError([&] { return fs.MkdirAt(at, name, mode); });
    if (made_err == 0) {
      // What the name leads to by now must be what mkdirat made, not a
      // directory renamed over it meanwhile.
      err = resolver.Step(name, kEntryItself, &wasLink);
      if (err != 0) return failed(err);
      if (!creator_known) {
        fs.Creator(&creator, &mask);
        creator_known = true;
      }
      bool empty = false;
      if (isAsMade(resolver.Reached(), parent, creator, mode & ~mask & 0777)) {
        err = platform::RepeatIfInterruptedError([&] { return fs.IsEmptyDirectory(resolver.ReachedFd(), &empty); });
        if (err != 0) return failed(err);
      }
      if (!empty) return failed(EEXIST);
      resolver.Made(resolver.Reached());
    } else {
      // Entered without following a final link unless a separator
      // follows, as lstat would examine it after a refused mkdir.
      err = resolver.Step(name, (trailing ? kFollowLink : kEntryItself) | kMustBeDir, &wasLink);
      if (err != 0) return failed(made_err);
    }
  }
  resolver.Take(&made->Dir);
  made->Untrusted = resolver.Untrusted();
  return std::nullopt;
}
