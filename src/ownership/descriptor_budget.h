// The descriptors of the directories on the walk's way from its top to the
// current directory, and how many of them stay open (docs/security.md, the
// owner-change form). The budget only keeps them: which directory is to be
// given up it answers, and the walk gives it up (GiveUp) once whatever
// waits for that directory is done.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "ownership/open_fd.h"
#include "platform/fs.h"

// Holds the deepest directories open, at most a limit of them; a shallower
// one is given up on the way down and reopened through ".." of the one below
// it on the way back up, where it must be the directory examined on the way
// down. The limit falls when the system has fewer descriptors to spare than
// it assumed.
class DescriptorBudget {
 public:
  DescriptorBudget(platform::FileSystem& fs, size_t limit) : fs_(fs), limit_(limit < 1 ? 1 : limit) {}

  // The deepest directory, the one the walk lists and examines in.
  int Deepest() const { return levels_.back().fd.Get(); }
  // The directory at depth `level` (0: the top), or -1 while it is given up.
  int Held(size_t level) const { return levels_[level].fd.Get(); }

  // Makes `dir`, examined as `examined`, the deepest directory. Answers the
  // depth of the shallowest held one when more than the limit are held now:
  // it is to be given up (GiveUp).
  std::optional<size_t> Hold(OpenFd dir, const platform::FileInfo& examined);

  // For when the process has fewer descriptors to spare than the limit
  // assumed (its parent may have left some open): answers the depth of the
  // shallowest held directory but the `keep` deepest, to be given up
  // (GiveUp), and holds one fewer from now on. None when there is none to
  // give up; the limit stays then.
  std::optional<size_t> Shortage(size_t keep = 1);

  // Closes the held directory at depth `level`; it is reopened on the way
  // back up.
  void GiveUp(size_t level) { levels_[level].fd.Reset(); }

  // Drops the deepest directory and makes its parent the deepest. When the
  // parent was given up, answers the dropped one's descriptor, through whose
  // ".." it is to be reopened (Reopen) before that descriptor is closed;
  // otherwise closes it and answers none open.
  OpenFd LeaveDeepest();

  // Reopens the deepest directory, given up, through ".." of `child`, the
  // directory just left. Answers 0, or the error number of reopening it
  // (ENOENT when ".." leads elsewhere than to the directory examined on the
  // way down: the subtree was moved meanwhile).
  int Reopen(int child);

 private:
  struct Level {
    OpenFd fd;                    // closed while given up
    platform::FileInfo examined;  // for checking it when reopened
  };

  platform::FileSystem& fs_;
  size_t limit_;
  std::vector<Level> levels_;  // from the top down
};
