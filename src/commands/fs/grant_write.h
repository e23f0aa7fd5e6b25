// fs.grantWriteAccess: its options and its document; the work is
// GrantWriteAccess (ownership/hand_over.h).
#pragma once

#include "core/command.h"
#include "platform/fs.h"

Command CreateGrantWriteAccessCommand(platform::FileSystem& fs);
