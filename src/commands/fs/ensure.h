// fs.ensureDirWritable: its options and its document; the work is
// ensureDirWritable (ownership/ensure_dir_writable.h).
#pragma once

#include "core/command.h"
#include "platform/fs.h"

Command CreateEnsureDirWritableCommand(platform::FileSystem& fs);
