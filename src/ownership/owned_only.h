// Entries handed over only when they are the account's already: then
// nothing changes, and anything else is refused, as a hard link is
// (docs/security.md).
#pragma once

#include "platform/fs.h"

// A device, whose owner decides who may use what it stands for; an entry the
// system cannot open without side effects; and a directory with more than
// one name and everything below one (`in_linked_directory`: it is, or lies
// below, such a directory), which a name outside the tree reaches as well.
bool HandedOverOnlyIfOwned(const platform::FileInfo& info, bool in_linked_directory);

// Whether the directory open at `fd` has a name besides the one it was
// reached by (FileSystem::DirectoryNames). Answers 0 or an error number.
int HasSecondName(platform::FileSystem& fs, int fd, bool* linked);
