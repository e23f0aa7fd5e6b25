// Creating a directory together with every missing parent, outermost first,
// examining each level before anything is created.
#pragma once

#include <cstdint>
#include <string>

#include "core/failure.h"
#include "platform/fs.h"

// Afterwards the directory and all its parents exist (a link to a directory
// counts as one). A failing level is named: PathFailure("mkdir", level, e),
// ENOTDIR for a level that exists and is not a directory.
Status makeDirTree(platform::FileSystem& fs, const std::string& path, uint32_t mode);
