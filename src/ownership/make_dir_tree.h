// Creating a directory with every missing parent, outermost first, each level
// inside the one before it, never through a link the tool does not trust
// (docs/security.md).
#pragma once

#include <cstdint>
#include <string>

#include "ownership/resolve_path.h"
#include "core/failure.h"
#include "platform/fs.h"

// Afterwards the directory and all its parents exist (a link to a directory
// counts as one). A failing level is named: PathFailure("mkdir", level, e),
// ENOTDIR for a level that exists and is not a directory, EPERM for a level
// that would be created beyond an untrusted link, EEXIST for a level made
// whose name, entered, leads elsewhere than to the directory made: anything
// but an empty directory of the process's own with the mode asked for less
// the creation mask. `made` is the directory made or found, open, with
// Untrusted set when the way there went through a link that PathResolver
// does not trust.
MaybeFailure makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode, ResolvedPath* made);
