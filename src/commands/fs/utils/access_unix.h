// Handing a path, and on request everything below it, to an account.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/failure.h"
#include "platform/fs.h"

// The account's user id, or -1 and "user NAME not found. " wrapping the
// lookup's failure.
std::pair<int64_t, Status> getUidByLogin(platform::FileSystem& fs, const std::string& userName);

// Resolves the account first (so an unknown name changes nothing), then
// makes it the owner of `dirPath` following links, then, when `recursive`
// and `dirPath` names a directory, of every entry of the walk below it (a
// link's own owner, never its target's). Groups are left unchanged; the
// first failure ends the work and nothing is undone.
Status GrantWriteAccess(platform::FileSystem& fs, const std::string& dirPath,
                        const std::string& username, bool recursive);
