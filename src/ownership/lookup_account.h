// Resolving an account name to its user id through the account database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/failure.h"
#include "platform/fs.h"

// The scratch buffer doubles while the database says it is too small, up to
// this many bytes.
constexpr size_t kAccountBufferLimit = 1048576;

// The user id, or a MessageFailure: "user: unknown user NAME" when there is no
// such account, "user: lookup username NAME: REASON" when the database fails,
// "user: account NAME has user id 4294967295, ..." for an account no owner
// change can name.
Fallible<int64_t> lookupAccount(platform::FileSystem& fs, const std::string& name);

// The account's user id, or -1 and "user NAME not found. " wrapping the
// lookup's failure.
std::pair<int64_t, MaybeFailure> getUidByLogin(platform::FileSystem& fs, const std::string& userName);
