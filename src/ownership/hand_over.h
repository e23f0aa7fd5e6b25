// Handing a path, and on request everything below it, to an account; why
// each change lands on what was examined: docs/security.md.
#pragma once

#include <cstdint>
#include <string>

#include "ownership/resolve_path.h"
#include "core/failure.h"
#include "platform/fs.h"

// Resolves the account first (so an unknown name changes nothing), then
// makes it the owner of what `dirPath` names, following links, then, when
// `recursive` and that is a directory, of every entry of the walk below it (a
// link's own owner, never its target's). Groups are left unchanged; the
// first failure ends the work and nothing is undone.
//
// Refused with PathFailure("chown", path, EPERM), as the system refuses an
// owner change it does not allow: a path through a link that PathResolver
// does not trust, and an entry other than a directory with more than one
// hard link that the account does not own already, which could be a name
// for a file anywhere on the same file system.
MaybeFailure GrantWriteAccess(platform::FileSystem& fs, const std::string& dirPath,
                              const std::string& username, bool recursive);

// The same for a top already resolved (`dirPath` is its text, for failures)
// and an account already looked up.
MaybeFailure HandOver(platform::FileSystem& fs, const std::string& dirPath, ResolvedPath top, uint32_t uid,
                      bool recursive);
