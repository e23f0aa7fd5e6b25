// Directories only root may write, on a volume that enforces ownership: no
// one else can add, remove or rename a name in them, so a file's link count
// of one, read through its descriptor there, leaves it no other name
// (docs/security.md, where only root may write).
#pragma once

#include <cstdint>

#include "platform/fs.h"

// Whether only root may add, remove or rename names in the directory open
// at `fd`, examined as `dir`, and change who may: its mode and access list
// let nobody else, and its volume is one that enforces them
// (FileSystem::EnforcesOwnership). A call that fails answers false.
bool RootAloneDirectory(platform::FileSystem& fs, int fd, const platform::FileInfo& dir);

// What the walk knows of a directory for this form: whether only root may
// write it, as far as the last look told, and its status change time at
// the examination that look judged.
struct RootAloneLook {
  bool Alone = false;
  uint64_t Changed = 0;
};

// The same again for a directory found so before (`look`), its volume
// known: it is examined anew through `fd`, and must still be so with the
// same status change time. A change of its owner, mode, access list or
// names stamps that time: a directory given away and handed back to root
// by other runs in between is not taken for one that stayed root's.
bool StillRootAlone(platform::FileSystem& fs, int fd, const RootAloneLook& look);

// Whether nobody but root may take the entry open at `fd`, examined as
// `entry`, out of a directory only root may write: always on a system where
// only the directory decides, otherwise when the entry's owner and its own
// access list let nobody else. A call that fails answers false.
bool OnlyRootRemoves(platform::FileSystem& fs, int fd, const platform::FileInfo& entry);
