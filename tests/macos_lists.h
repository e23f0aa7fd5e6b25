// Access lists of the macOS kind on Linux, where the macOS-rules build reads
// them (src/platform/macos_acl_on_linux.h): a test stores an entry's list
// as the kernel keeps it, principal, flags with the tag, and every bit of
// its rights. Root only, as the attribute is a trusted one.
#pragma once

#ifdef __linux__

#include <sys/xattr.h>

#include <cstring>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/macos_acl_on_linux.h"
#include "system_calls.h"

// The list of the entry at `path` itself (a link's own, not its target's).
inline ::testing::AssertionResult StoreMacosList(const std::string& path,
                                                 const std::vector<platform::AccessEntry>& entries) {
  std::vector<MacosOnLinuxAce> stored;
  for (const platform::AccessEntry& e : entries) {
    MacosOnLinuxAce ace = {};
    if (e.Who == platform::AccessEntry::kUnknown) {
      std::memset(ace.applicable, 0x5A, sizeof ace.applicable);  // a UUID nobody here names
    } else {
      MacosOnLinuxIdUuid(e.Who == platform::AccessEntry::kUser ? ID_TYPE_UID : ID_TYPE_GID, e.Id, ace.applicable);
    }
    ace.flags = static_cast<uint32_t>(e.Flags) | e.Tag;
    ace.rights = static_cast<uint32_t>(e.Rights);
    stored.push_back(ace);
  }
  return Succeeds(lsetxattr(path.c_str(), FSOPS_MACOS_ACL_ATTRIBUTE, stored.data(),
                            stored.size() * sizeof(MacosOnLinuxAce), 0));
}

#endif
