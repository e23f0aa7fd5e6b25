// The entries of one directory that wait, examined, for one settle of that
// directory, which their sole-name checks share, and then for their visits
// (docs/security.md, the sole-name check). The batch visits nothing and
// frees no descriptor: it tells the walk when it must be settled and when
// it needs a descriptor freed before it can go on, and hands back its
// entries one by one, each with its check finished, for the walk to visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ownership/open_fd.h"
#include "ownership/root_alone.h"
#include "ownership/sole_name.h"
#include "ownership/walk_entry.h"
#include "core/failure.h"
#include "platform/fs.h"

// An entry is taken in with its examination and its descriptor, starts its
// check, and waits here until the batch is settled and handed back: when it
// is full, when an examination fails, when a descriptor is needed, and
// before anything else of its directory is visited. Nothing of an entry is
// kept after it is handed back and the batch dropped.
class SettleBatch {
 public:
  static constexpr size_t kSize = 64;

  // What Add did with the entry.
  enum class Taken {
    Waits,       // taken; it waits with the others
    SettleNow,   // taken, and the batch must be settled and visited now (full, or its examination failed)
    SettleFirst, // not taken: its check found no descriptor left, and the entries waiting hold some;
                 // settle and visit them, then add it again
    FreeFirst,   // taken, but its check found no descriptor left and nothing waits that holds one:
                 // free one (a held directory) and call AddAgain
  };

  // `owner`'s entries need no check (see NeedsSoleNameCheck).
  SettleBatch(platform::FileSystem& fs, int64_t owner) : fs_(fs), owner_(owner) {}

  bool Empty() const { return count_ == 0; }

  // The entries taken from now on are of another directory than those
  // before: its volume's facts are asked anew.
  void NewDirectory() { volume_.Forget(); }

  // Takes the entry `name` of the batch's directory, whose path is
  // `path_head` followed by `path_tail` (joined here, once), examined
  // through `*fd` as `info` after the clock read `clock`, or whose
  // examination failed with `err`, and begins its check when it needs one;
  // `*fd` is moved from only when it is taken. `in_linked`: `at` is, or lies below, a directory with
  // more than one name. `root_alone->Alone`: only root may write `at`
  // (RootAloneDirectory), so far as the last look at it tells (see Settle);
  // then an entry nobody else may take out of it (OnlyRootRemoves) begins
  // no check, and waits for that look to be made again; `acl`, when given,
  // is the entry's access list read with `info`.
  Taken Add(std::string_view path_head, std::string_view path_tail, const std::string& name, OpenFd* fd,
            const platform::FileInfo& info, int err, uint64_t clock, bool in_linked, RootAloneLook* root_alone,
            const AccessEntries* acl = nullptr);

  // After FreeFirst: begins the check of the entry just taken again when the
  // walk freed a descriptor (`freed`); otherwise the entry keeps the failure
  // of its check. Answers as Add does, never SettleFirst.
  Taken AddAgain(bool freed);

  // For entries taken while `root_alone->Alone`, looks at `at` again first
  // (StillRootAlone): still root's alone, each has no name but its own when
  // its count is one; otherwise it turns false and their checks begin now,
  // as for any other. Then waits once for the clock when a check needs that
  // (WaitForChangeTimes) and settles `at` once when a check waits for it.
  // False when a check that begins now or the settle found no descriptor
  // left: the walk frees one (a held directory) and calls SettleAgain.
  bool Settle(int at, RootAloneLook* root_alone);

  // After Settle or SettleAgain answered false: makes the call that found no
  // descriptor left again when the walk freed one (`freed`); otherwise that
  // call keeps its failure. Then goes on as Settle; answers as it does.
  bool SettleAgain(int at, bool freed);

  // After Settle: the next entry in the order taken, its check finished,
  // with the failure of examining or checking it; none when all were handed
  // back. What it refers to is valid until the next call.
  std::optional<WalkEntry> Next(int at, MaybeFailure* failure);

  // Ends the checks of the entries not handed back (a visit failed) and
  // closes every descriptor of the batch, at once; the batch is empty then.
  void Drop(int at);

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
    bool begins = false;    // its check begins after the second look failed
    bool sole = false;      // found after the settle
    SoleNameCheck check;
  };

  // The call of Settle that found no descriptor left, to be made again.
  enum class Stop { None, Begin, Settle };

  // What Add answers for the entry taken last, its check begun.
  Taken Answer(const Waiting& w) const;
  // The second look at `at`, for the entries that wait for it; those whose
  // checks begin after it are marked so (Waiting::begins).
  void LookAgain(int at, RootAloneLook* root_alone);
  // From the check that begins next after the second look: begins the
  // checks, waits, settles. False where a call found no descriptor left.
  bool GoOn(int at);
  // The settle itself; false when it found no descriptor left.
  bool SettleOnce(int at);
  // Finishes the check of `w` after the settle.
  void Finish(int at, Waiting& w);

  platform::FileSystem& fs_;
  const int64_t owner_;
  // The first count_ of waiting_; the rest are kept for their texts' storage,
  // so that an entry costs no allocation.
  std::vector<Waiting> waiting_;
  size_t count_ = 0;
  size_t next_ = 0;       // the next to hand back after Settle
  size_t beginning_ = 0;  // the next whose check may begin after the second look
  Stop stop_ = Stop::None;
  int settled_ = 0;       // the answer of the settle
  uint64_t wait_left_ = kMostSoleNameWait;  // the run's waits for the clock
  DirectoryVolume volume_;  // of the directory whose entries are taken
};
