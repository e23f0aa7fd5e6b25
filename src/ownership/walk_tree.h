// The depth-first walk of a tree for the ownership change: nothing below the
// top is reached through a path, and every visit gets the descriptor its
// entry was examined through; why, and the calls it makes, are in
// docs/security.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ownership/resolve_path.h"
#include "ownership/walk_entry.h"
#include "core/failure.h"
#include "platform/fs.h"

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
// walk takes it over. A path text of the system's PathMax bytes or more is
// refused as the system would refuse it: PathFailure("lstat", path,
// ENAMETOOLONG).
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
