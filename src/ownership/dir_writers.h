// Who may write a directory: add, remove or rename names in it, or change
// who may (docs/security.md, "Who may write a directory").
#pragma once

#include <cstdint>
#include <vector>

#include "platform/fs.h"

// Principals besides root, who always may.
struct Writers {
  std::vector<uint32_t> Users;
  std::vector<uint32_t> Groups;  // every member of each
  bool Everyone = false;         // others, or a principal the system cannot name
};

// The writers of the directory examined as `dir` whose access list is
// `acl`: its owner; its group when the group may write; everyone when
// others may; every principal an allow entry grants a right to add, to
// remove, or to change the mode, the access list or the owner.
Writers WhoMayWrite(const platform::FileInfo& dir, const std::vector<platform::AccessEntry>& acl);

// Who may take the entry whose access list is `acl` out of a directory
// whose writers are `dir`, or put another in its place: those, and every
// principal an allow entry of the entry's own list grants its deletion.
Writers WhoMayMove(const Writers& dir, const std::vector<platform::AccessEntry>& acl);

// Whether anyone but root and `uid` is among `writers` (a group counts as
// anyone): a directory whose writers are so, for its owner's `uid`, is
// shared.
bool OthersMayWrite(const Writers& writers, uint32_t uid);

// Whether nobody but root is among `writers`.
inline bool RootAlone(const Writers& writers) { return !OthersMayWrite(writers, 0); }

// Who may take the entry examined as `entry`, whose access list is `acl`,
// out of its directory where an entry's own list may grant that
// (FileSystem::EntriesGrantTheirRemoval), besides the directory's writers:
// its owner, who may grant it to anyone, and every principal an allow entry
// grants its deletion or a change of that list or of its owner.
Writers WhoMayRemoveEntry(const platform::FileInfo& entry, const std::vector<platform::AccessEntry>& acl);
