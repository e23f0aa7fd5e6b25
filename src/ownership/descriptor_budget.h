// The descriptors of the directories on the walk's way from its top to the
// current directory, and how many of them stay open (docs/security.md, the
// owner-change form).
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "ownership/open_fd.h"
#include "platform/fs.h"

// Whether an answer says the process or the system has no descriptor left.
inline bool NoDescriptorLeft(int err) { return err == EMFILE || err == ENFILE; }

// Holds the deepest directories open, at most a limit of them; a shallower
// one is given up on the way down and reopened through ".." of the one below
// it on the way back up, where it must be the directory examined on the way
// down. The limit falls when the system has fewer descriptors to spare than
// it assumed.
class DescriptorBudget {
 public:
  // Told, with its depth (0: the top), before a held directory is given up,
  // while its descriptor is still open: the walk may have work waiting for
  // it that cannot be done once it is closed.
  using BeforeGivingUp = std::function<void(size_t level)>;

  DescriptorBudget(platform::FileSystem& fs, size_t limit, BeforeGivingUp before_giving_up)
      : fs_(fs), limit_(limit < 1 ? 1 : limit), before_giving_up_(std::move(before_giving_up)) {}

  // The deepest directory, the one the walk lists and examines in.
  int Deepest() const { return levels_.back().fd.Get(); }
  // The directory at depth `level`, or -1 while it is given up.
  int Held(size_t level) const { return levels_[level].fd.Get(); }

  // Makes `dir`, examined as `examined`, the deepest directory, and gives up
  // the shallowest held one when more than the limit would be held.
  void Hold(OpenFd dir, const platform::FileInfo& examined);

  // Drops the deepest directory and makes its parent the deepest, reopening
  // it through ".." when it was given up. Answers 0, or the error number of
  // reopening it (ENOENT when ".." leads elsewhere than to the directory
  // examined on the way down: the subtree was moved meanwhile).
  int LeaveDeepest();

  // For when the process has fewer descriptors to spare than the limit
  // assumed (its parent may have left some open): gives up the shallowest
  // held directory but the `keep` deepest, and holds one fewer from now on.
  // False when there is none to give up.
  bool GiveUpShallowest(size_t keep = 1);

  // Makes `call`, and again while the system has no descriptor left and a
  // held directory can be given up for it.
  template <typename Call>
  int CallFreeingDescriptors(Call call) {
    int err;
    while (NoDescriptorLeft(err = call()) && GiveUpShallowest()) {
    }
    return err;
  }

 private:
  struct Level {
    OpenFd fd;                    // closed while given up
    platform::FileInfo examined;  // for checking it when reopened
  };

  void GiveUp(size_t level);

  platform::FileSystem& fs_;
  size_t limit_;
  const BeforeGivingUp before_giving_up_;
  std::vector<Level> levels_;  // from the top down
};
