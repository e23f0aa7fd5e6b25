#include "ownership/make_dir_tree.h"

#include <cerrno>
#include <string_view>
#include <utility>

#include "ownership/dir_levels.h"
#include "ownership/path_elements.h"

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

  int Start(const std::string& path) { return resolver_.Start(path); }
  bool Untrusted() const { return resolver_.Untrusted(); }
  // Hands over the level entered last; the resolution ends.
  void Take(ExaminedEntry* level) { resolver_.Take(level); }

  // Enters the level `name` of the directory the resolution stands in, as
  // stat would examine it (following a final link, `trailing` requiring a
  // directory), creating it when it cannot be examined. Answers 0 when the
  // resolution stands in the level, or the error number the level fails
  // with.
  int EnterOrCreate(const std::string& name, bool trailing, bool* was_link) {
    // A failed step leaves the resolution where it stood, for the creation.
    int err = resolver_.Step(name, kFollowLink | (trailing ? kMustBeDir : kEntryItself), was_link);
    if (err == 0) return resolver_.Reached().IsDir ? 0 : ENOTDIR;
    // Creating beyond a link someone else may have planted would create
    // in a directory of theirs choosing.
    if (resolver_.Untrusted()) return EPERM;
    return CreateAndEnter(name, trailing, was_link);
  }

 private:
  // Creates `name` where the resolution stands and enters what the name
  // leads to by then. A level that exists as a directory after all (made
  // meanwhile, or an element "." or "..") is accepted; a level made must
  // be, entered, the directory made.
  int CreateAndEnter(const std::string& name, bool trailing, bool* was_link) {
    const platform::FileInfo parent = resolver_.Here();
    const int at = resolver_.HereFd();
    const int made = fs_.MkdirAt(at, name, mode_);
    if (made != 0) {
      // Entered without following a final link unless a separator
      // follows, as lstat would examine it after a refused mkdir.
      return resolver_.Step(name, (trailing ? kFollowLink : kEntryItself) | kMustBeDir, was_link) == 0 ? 0 : made;
    }
    // What the name leads to by now must be what mkdirat made, not a
    // directory renamed over it meanwhile.
    int err = resolver_.Step(name, kEntryItself, was_link);
    if (err != 0) return err;
    if ((err = CheckMade(parent)) != 0) return err;
    resolver_.Made(resolver_.Reached());
    return 0;
  }

  // 0 when the level reached, entered just after it was made in the
  // directory examined as `parent`, is the directory made: an empty
  // directory of the process's own with the mode asked for less the
  // creation mask; EEXIST when it is anything else.
  int CheckMade(const platform::FileInfo& parent) {
    if (!creator_known_) {
      fs_.Creator(&creator_, &mask_);
      creator_known_ = true;
    }
    bool empty = false;
    if (IsAsMade(resolver_.Reached(), parent, creator_, mode_ & ~mask_ & 0777)) {
      const int fd = resolver_.ReachedFd();
      int err = fs_.IsEmptyDirectory(fd, &empty);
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
  int err = maker.Start(path);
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
    if (end >= fs.constants().PathMax) return Failure::Path(PathOp::Mkdir, path.substr(0, end), ENAMETOOLONG);
    trailing = element.Trailing;
    const std::string name(elements.Text(element));
    err = maker.EnterOrCreate(name, trailing, &was_link);
    if (err != 0) return Failure::Path(PathOp::Mkdir, path.substr(0, end), err);
  }
  maker.Take(&made->Entry);
  made->LastIsLink = was_link && !trailing;
  made->Untrusted = maker.Untrusted();
  return std::nullopt;
}
