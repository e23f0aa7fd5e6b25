// The depth-first walk of a tree for the ownership change: nothing below the
// top is reached through a path, and every visit gets the descriptor its
// entry was examined through; why, and the calls it makes, are in
// docs/security.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ownership/resolve_path.h"
#include "core/failure.h"
#include "platform/fs.h"

// One entry as the walk examined it, handed to one visit: nothing of it is
// valid once that visit returns.
struct WalkEntry {
  // The top exactly as given; below it cleanPath(top) + "/" + names.
  const std::string& Path;
  // The directory holding an entry other than a directory, and the entry's
  // name there; a directory is reached through Fd alone, and At is -1 (its
  // parent may have been given up to list it).
  int At;
  const std::string& Name;
  // Open on the entry, a directory's on its listing; -1 when it was examined
  // by name only (Info.Unopenable) or could not be examined.
  int Fd;
  // What the examination found; valid only when the visit gets no failure.
  const platform::FileInfo& Info;
  // For an entry that NeedsSoleNameCheck (sole_name.h): it has no name but
  // this one, as SoleNameCheck found it around the one settle of its batch.
  bool SoleName;
  // It is, or lies below, a directory with more than one name
  // (HandedOverOnlyIfOwned).
  bool InLinkedDirectory;
};

// Called once per entry with the failure of examining or listing it, or none.
// Its failure ends the walk; a success after a failure goes on with the next
// entry (and does not descend into a directory whose listing failed).
using WalkVisit = std::function<MaybeFailure(const WalkEntry& entry, const MaybeFailure& failure)>;

struct WalkOptions {
  // Directory descriptors the walk keeps open; deeper trees close the
  // shallower ones and reopen them through ".." on the way back up. Fewer
  // are kept once the system refuses to open more (EMFILE, ENFILE).
  size_t OpenDirectories = 16;
  // Entries this user owns already need no sole-name check (-1: none does).
  int64_t Owner = -1;
  // False: the top alone is visited.
  bool Descend = true;
  // A directory only root may write, on a volume that enforces ownership
  // (RootAloneDirectory), is visited after its entries, and those other
  // than directories need no settle: see walkTree.
  bool RootAloneForm = false;
};

// The top first, as resolution examined and opened it, before anything is
// listed; a failure listing it ends the walk. Below it each directory before
// its entries, the entries in ascending unsigned-byte order of their names,
// each visited once in that order, a directory once it is listed; links are
// visited, never descended into. Consecutive entries of a directory other
// than directories are all examined, then the directory settles once, then
// each is checked and visited. `top` is open on what `top_path` names; the
// walk takes it over. A path text of fs.PathMax() bytes or more is refused
// as the system would refuse it: PathFailure("lstat", path, ENAMETOOLONG).
//
// With options.RootAloneForm, a directory found only root's to write when it
// is entered (the top: when it is visited) is visited after everything
// below it instead, through the descriptor it was listed through, which is
// never given up meanwhile: when descriptors run short it is visited at
// once, and from then on is walked as any other. Its entries other than
// directories then wait for a second look at it instead of a settle, and
// have no name but their own (WalkEntry::SoleName) when their count is one
// and it was still root's alone; otherwise they are checked as any other.
// A visit's failure (or a listing's, for the top) first has the waiting
// visits of the directories above it made, from the top down, and the first
// of those to fail is the walk's answer instead.
MaybeFailure walkTree(platform::FileSystem& fs, const std::string& top_path, ExaminedEntry top, const WalkVisit& visit,
                      const WalkOptions& options = WalkOptions());
