// The entries of one directory that wait, examined, for one settle of that
// directory, which their sole-name checks share, and then for their visits
// (docs/security.md, the sole-name check).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ownership/descriptor_budget.h"
#include "ownership/open_fd.h"
#include "ownership/root_alone.h"
#include "ownership/sole_name.h"
#include "ownership/walk_tree.h"
#include "core/failure.h"
#include "platform/fs.h"

// An entry is taken in with its examination and its descriptor, starts its
// check, and waits here until the batch is visited: when it is full, when an
// examination fails, when a descriptor is needed, and before anything else of
// its directory is visited. Nothing of an entry is kept after its visit.
class SettleBatch {
 public:
  static constexpr size_t kSize = 64;

  // `owner`'s entries need no check (see NeedsSoleNameCheck).
  SettleBatch(platform::FileSystem& fs, DescriptorBudget& budget, const WalkVisit& visit, int64_t owner)
      : fs_(fs), budget_(budget), visit_(visit), owner_(owner) {}

  bool Empty() const { return count_ == 0; }

  // Takes the entry `name` of the directory `at`, examined through `fd` as
  // `info` after the clock read `clock`, or whose examination failed with
  // `err`, and begins its check when it needs one. When the check finds no
  // descriptor left, the entries already waiting are visited first.
  // `in_linked`: `at` is, or lies below, a directory with more than one name.
  // `root_alone->Alone`: only root may write `at` (RootAloneDirectory), so
  // far as the last look at it tells (see VisitAll); then an entry nobody else may take out of it
  // (OnlyRootRemoves) begins no check, and waits for that look to be made
  // again. Answers the failure of a visit, which ends the walk.
  MaybeFailure Add(int at, const std::string& path, const std::string& name, OpenFd fd,
                   const platform::FileInfo& info, int err, uint64_t clock, bool in_linked, RootAloneLook* root_alone);

  // For entries taken while `root_alone->Alone`, looks at `at` again first
  // (StillRootAlone): still root's alone, each has no name but its own when
  // its count is one; otherwise it turns false and their checks begin now, as for
  // any other. Then waits once for the clock when a check needs that
  // (WaitForChangeTimes), settles `at` once when a check waits for it,
  // finishes each check and visits each entry in the order taken; after a
  // visit's failure the rest are dropped unvisited. Answers that failure.
  MaybeFailure VisitAll(int at, RootAloneLook* root_alone);

 private:
  struct Waiting {
    std::string path;
    std::string name;
    OpenFd fd;
    platform::FileInfo info;
    int err = 0;
    uint64_t clock = 0;     // read before its examination
    bool checking = false;  // its check waits for the settle
    bool alone = false;     // it waits for the look at its directory instead
    bool in_linked = false;
    SoleNameCheck check;
  };

  // The second look at `at`, for the entries that wait for it.
  void LookAgain(int at, RootAloneLook* root_alone);

  platform::FileSystem& fs_;
  DescriptorBudget& budget_;
  const WalkVisit& visit_;
  const int64_t owner_;
  // The first count_ of waiting_; the rest are kept for their texts' storage,
  // so that an entry costs no allocation.
  std::vector<Waiting> waiting_;
  size_t count_ = 0;
  uint64_t wait_left_ = kMostSoleNameWait;  // the run's waits for the clock
};
