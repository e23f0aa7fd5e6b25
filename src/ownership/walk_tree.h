// The depth-first walk of a tree for the ownership change.
//
// The top comes resolved and open (see resolve_path.h). Below it, nothing is
// reached through a path: every entry is examined and opened relative to its
// parent's open descriptor without following a link, a directory is listed
// only when the descriptor opened for it is the directory that was examined,
// and the visit step gets the descriptor the entry was examined through, so
// that a change lands on what was examined. Whatever another process does to
// the tree meanwhile, the walk never leaves it through a symbolic link. Paths
// are kept only as texts, for failures and for the visit step.
//
// The calls per entry below the top: fstatat(parent, name,
// AT_SYMLINK_NOFOLLOW) unless the listing said the entry is not a directory;
// for a directory openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
// O_CLOEXEC), fstat to compare device and inode with the examination, one
// read to the end (getdents64 on Linux; a duplicate descriptor and a stream
// on macOS), its count of names (FileSystem::DirectoryNames; a call on macOS
// only) and a close when the walk leaves it; for anything else the entry
// opened itself (O_PATH on Linux) and examined with fstat, and closed after
// its visit, except that an entry the system cannot open without side
// effects is examined by name only. Memory grows with the names of the
// directories on the current path only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ownership/resolve_path.h"
#include "core/failure.h"
#include "platform/fs.h"

// One entry as the walk examined it, made afresh for that entry and handed
// to one visit: nothing of it is valid once that visit returns, and nothing
// of one entry's reaches the next.
struct WalkEntry {
  // The top exactly as given; below it cleanPath(top) + "/" + names.
  const std::string& Path;
  bool Top;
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
  // For an entry other than a directory that is not WalkOptions::Owner's:
  // it has no name but this one, as SoleNameCheck found it around the one
  // settle of its batch (see sole_name.h).
  bool SoleName;
  // It is, or lies below, a directory with more than one name
  // (handedOverOnlyIfOwned).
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
};

// Each directory before its entries, the entries in ascending unsigned-byte
// order of their names, each visited once in that order. Consecutive
// entries of a directory other than directories are all examined, then
// renames in the directory are let settle once, then each is checked and
// visited. A directory is listed before the visit step sees it; links are
// visited, never descended into. `top` is the directory open as `topPath`
// names it; the walk takes it over. A path text of fs.PathMax() bytes or
// more is refused as the system would refuse it:
// PathFailure("lstat", path, ENAMETOOLONG).
MaybeFailure walkTree(platform::FileSystem& fs, const std::string& topPath, ExaminedEntry top, const WalkVisit& visit,
                      const WalkOptions& options = WalkOptions());
