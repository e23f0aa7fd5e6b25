#include "ownership/make_dir_tree.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "ownership/dir_levels.h"
#include "ownership/path_elements.h"
#include "platform/interrupted.h"

namespace {

// Whether the directory examined as `info` can be the one just made in the
// directory examined as `parent`: the process's and with the mode asked for
// (`perm`), plus the set-group-id bit that Linux passes on from a parent
// that has it.
bool IsAsMade(const platform::FileInfo& info, const platform::FileInfo& parent, uint32_t creator,
              uint32_t perm) {
  if (!info.IsDir || info.IsLink || info.Uid != creator) return false;
  if (info.Mode == perm) return true;
  return (parent.Mode & 02000) != 0 && info.Mode == (perm | 02000);
}

// Enters the levels of one path, each inside the one before it, in one
// resolution, and creates those that cannot be examined.
class LevelMaker {
 public:
  LevelMaker(platform::FileSystem& fs, uint32_t mode) : fs_(fs), resolver_(fs), mode_(mode) {}

  int Start(const std::string& path, ExaminedEntry* start) { return resolver_.Start(path, start); }
  bool Untrusted() const { return resolver_.Untrusted(); }

  // Enters the level `name` of `cur` as stat would examine it (following a
  // final link, `trailing` requiring a directory), creating it when it
  // cannot be examined. Answers 0 with `next` open on the level, or the
  // error number the level fails with.
  int EnterOrCreate(ExaminedEntry& cur, const std::string& name, bool trailing, ExaminedEntry* next,
                    bool* was_link) {
    // cur stays open for the creation should the examination fail.
    int err = resolver_.Step(cur, false, name, true, trailing, next, was_link);
    if (err == 0) return next->Info.IsDir ? 0 : ENOTDIR;
    // Creating beyond a link someone else may have planted would create
    // in a directory of theirs choosing.
    if (resolver_.Untrusted()) return EPERM;
    return CreateAndEnter(cur, name, trailing, next, was_link);
  }

 private:
  // Creates `name` in `cur` and enters what the name leads to by then. A
  // level that exists as a directory after all (made meanwhile, or an
  // element "." or "..") is accepted; a level made must be, entered, the
  // directory made.
  int CreateAndEnter(ExaminedEntry& cur, const std::string& name, bool trailing, ExaminedEntry* next,
                     bool* was_link) {
    platform::FileInfo parent;
    int err = resolver_.Examined(cur, &parent);
    if (err != 0) return err;
    const int made = platform::RepeatIfInterruptedError([&] { return fs_.MkdirAt(cur.Fd.Get(), name, mode_); });
    if (made != 0) {
      // Entered without following a final link unless a separator
      // follows, as lstat would examine it after a refused mkdir.
      return resolver_.Step(cur, true, name, trailing, true, next, was_link) == 0 ? 0 : made;
    }
    // What the name leads to by now must be what mkdirat made, not a
    // directory renamed over it meanwhile.
    if ((err = resolver_.Step(cur, true, name, false, false, next, was_link)) != 0) return err;
    if ((err = CheckMade(*next, parent)) != 0) return err;
    resolver_.Made(next->Info);
    return 0;
  }

  // 0 when `level`, entered just after it was made in the directory
  // examined as `parent`, is the directory made: an empty directory of the
  // process's own with the mode asked for less the creation mask; EEXIST
  // when it is anything else.
  int CheckMade(const ExaminedEntry& level, const platform::FileInfo& parent) {
    if (!creator_known_) {
      fs_.Creator(&creator_, &mask_);
      creator_known_ = true;
    }
    bool empty = false;
    if (IsAsMade(level.Info, parent, creator_, mode_ & ~mask_ & 0777)) {
      int err = platform::RepeatIfInterruptedError([&] { return fs_.IsEmptyDirectory(level.Fd.Get(), &empty); });
      if (err != 0) return err;
    }
    return empty ? 0 : EEXIST;
  }

  platform::FileSystem& fs_;
  PathResolver resolver_;
  const uint32_t mode_;
  bool creator_known_ = false;  // asked once, at the first level made
  uint32_t creator_ = 0, mask_ = 0;
};

}  // namespace

MaybeFailure makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode, ResolvedPath* made) {
  if (path.empty()) return Failure::Path(PathOp::Mkdir, path, ENOENT);
  LevelMaker maker(fs, mode);
  ExaminedEntry cur;
  int err = maker.Start(path, &cur);
  if (err != 0) return Failure::Path(PathOp::Mkdir, path, err);

  // Each level is one element more than the level before it, and is
  // entered, or created, inside that one.
  bool was_link = false, trailing = false;
  size_t begin = 0;
  for (size_t end : DirLevels(path)) {
    const std::string_view added = std::string_view(path).substr(begin, end - begin);
    begin = end;
    PathElements elements(added);
    PathElement element;
    if (!elements.Next(&element)) continue;  // the root itself
    if (end >= fs.PathMax()) return Failure::Path(PathOp::Mkdir, path.substr(0, end), ENAMETOOLONG);
    trailing = element.Trailing;
    const std::string name(elements.Text(element));
    ExaminedEntry next;
    err = maker.EnterOrCreate(cur, name, trailing, &next, &was_link);
    if (err != 0) return Failure::Path(PathOp::Mkdir, path.substr(0, end), err);
    cur = std::move(next);
  }
  made->Entry = std::move(cur);
  made->LastIsLink = was_link && !trailing;
  made->Untrusted = maker.Untrusted();
  return std::nullopt;
}
