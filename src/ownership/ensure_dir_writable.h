// What fs.ensureDirWritable does: create a directory with every missing
// parent and, when an account is named, make that account its owner.
#pragma once

#include <string>

#include "core/failure.h"
#include "platform/fs.h"

// Creation failures come wrapped in "can't create dir PATH: "; the owner
// change's failures come unchanged. Only `dirPath` itself changes owner.
MaybeFailure ensureDirWritable(platform::FileSystem& fs, const std::string& dirPath,
                               const std::string& userName);
