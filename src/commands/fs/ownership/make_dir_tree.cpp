#include "commands/fs/ownership/make_dir_tree.h"

#include <cerrno>

#include "commands/fs/ownership/dir_levels.h"
#include "platform/interrupted.h"

MaybeFailure makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode, MadeDir* made) {
  if (path.empty()) return Failure::Path(PathOp::Mkdir, path, ENOENT);
  PathResolver resolver(fs);
  Place cur;
  int err = resolver.Start(path, &cur);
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

    Place next;
    bool wasLink = false;
    // cur stays open for the creation should the examination fail.
    err = resolver.Step(cur, false, name, true, trailing, &next, &wasLink);
    if (err == 0 && !next.Info.IsDir) return failed(ENOTDIR);
    if (err != 0) {
      // Creating beyond a link someone else may have planted would create
      // in a directory of theirs choosing.
      if (resolver.Untrusted()) return failed(EPERM);
      int made_err = platform::RepeatIfInterruptedError([&] { return fs.MkdirAt(cur.Fd.Get(), name, mode); });
      // Entered without following a final link unless a separator follows,
      // as lstat would examine it after a refused mkdir.
      err = resolver.Step(cur, true, name, made_err == 0 || trailing, true, &next, &wasLink);
      if (err != 0) return failed(made_err != 0 ? made_err : err);
    }
    cur = std::move(next);
  }
  made->Dir = std::move(cur);
  made->Untrusted = resolver.Untrusted();
  return std::nullopt;
}
