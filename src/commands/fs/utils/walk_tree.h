// The depth-first walk of a tree for the ownership change.
//
// Below the top, nothing is reached through a path: every entry is examined,
// opened and handed over relative to its parent's open descriptor, without
// following a link, and a directory is listed only when the descriptor opened
// for it is the directory that was examined. Whatever another process does to
// the tree meanwhile, the walk therefore never leaves it through a symbolic
// link. Paths are kept only as texts, for failures and for the visit step.
//
// The calls: the top is examined with lstat and opened by its text. Each
// entry below it costs the visit step's fchownat(parent, name,
// AT_SYMLINK_NOFOLLOW) when it changes owners, and before it
// fstatat(parent, name, AT_SYMLINK_NOFOLLOW) unless the listing said the entry
// is not a directory; each directory besides openat(parent, name, O_RDONLY | O_DIRECTORY
// | O_NOFOLLOW | O_CLOEXEC), fstat to compare device and inode with the
// examination, one read to the end (getdents64 on Linux; a duplicate
// descriptor and a stream on macOS) and a close when the walk leaves it.
// Memory grows with the names of the directories on the current path only.
#pragma once

#include <functional>
#include <string>

#include "core/failure.h"
#include "platform/fs.h"

// One entry handed to the visit step. `Path` is the text the entry goes by:
// the top exactly as given, below it cleanPath(parent + "/" + name). The entry
// itself is `Name` relative to the directory descriptor `At` (for the top:
// the top's text relative to platform::kAtCwd).
struct WalkEntry {
  const std::string& Path;
  int At;
  const std::string& Name;
  // False for an entry handed over on the listing's word that it is not a
  // directory: nothing has examined it, and a visit step whose change fails
  // may examine it to tell an entry that went away from a refused change.
  bool Examined = true;
};

// Called once per entry with the failure of examining or listing it, or none.
// Its failure ends the walk; a success after a failure goes on with the next
// entry (and does not descend into a directory whose listing failed).
using WalkVisit = std::function<Status(const WalkEntry& entry, const Status& failure)>;

struct WalkLimits {
  // Directory descriptors the walk keeps open; deeper trees close the
  // shallower ones and reopen them through ".." on the way back up. Fewer
  // are kept once the system refuses to open more (EMFILE, ENFILE).
  size_t OpenDirectories = 16;
};

// Each directory before its entries, the entries in ascending unsigned-byte
// order of their names; a directory is listed and closed before the visit
// step sees it; links are visited, never descended into. A path text of
// fs.PathMax() bytes or more is refused as the system would refuse it:
// PathFailure("lstat", path, ENAMETOOLONG).
Status walkTree(platform::FileSystem& fs, const std::string& top, const WalkVisit& visit,
                const WalkLimits& limits = WalkLimits());
