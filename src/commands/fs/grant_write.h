// fs.grantWriteAccess: make an account the owner of a path and, with
// --recursive, of everything below it.
#pragma once

#include "core/command.h"
#include "platform/fs.h"

Command CreateGrantWriteAccessCommand(platform::FileSystem& fs);
