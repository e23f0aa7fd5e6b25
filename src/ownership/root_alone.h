// Asking the rule book whether only root may write a directory, and whether
// only root may take an entry out of one: the calls that gather what it
// decides over, in the order that asks least (docs/security.md, where only
// root may write).
#pragma once

#include "ownership/trust_rules.h"
#include "platform/fs.h"

// Whether only root may add, remove or rename names in the directory open
// at `fd`, examined as `dir`, and change who may (RootAloneDirectory): its
// mode first, then its volume, then its access list, unless `acl` is the
// list read with `dir` (FileSystem::StatusAndAccessList). A call that fails
// answers false.
bool LookAtRootAlone(platform::FileSystem& fs, int fd, const platform::FileInfo& dir,
                     const AccessEntries* acl = nullptr);

// The second look at a directory found so before (`look`), examined anew
// through `fd` with its access list at once, its volume asked again
// (StillRootAlone). A call that fails answers false.
bool LookAgainAtRootAlone(platform::FileSystem& fs, int fd, const RootAloneLook& look);

// Whether nobody but root may take the entry open at `fd` (-1: examined by
// name only), examined as `entry`, out of a directory only root may write
// (OnlyRootRemoves); `acl`, when given, is its access list read with
// `entry`. A call that fails answers false.
bool AskOnlyRootRemoves(platform::FileSystem& fs, int fd, const platform::FileInfo& entry,
                        const AccessEntries* acl = nullptr);

// Whether the volume holding the entry open at `fd` vouches for the owners
// read from it (VolumeVouches). A call that fails answers false.
bool AskVolumeVouches(platform::FileSystem& fs, int fd);
