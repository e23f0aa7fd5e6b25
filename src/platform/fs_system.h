// The few file-system calls whose form differs between the systems, used by
// the POSIX file system (fs_posix.cpp) and written once per system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace platform {

// What a stat record tells, in the tool's terms.
void DescribeStat(const struct stat& st, FileInfo* info);

// Whether opening an entry of this type could have side effects.
bool SystemOpenHasSideEffects(mode_t mode);

int SystemOpenEntry(int at, const char* name, int* fd, FileInfo* info);
int SystemReadLink(int fd, int at, const char* name, std::string* target);
int SystemOnDescriptorFileSystem(int fd, bool* answer);
int SystemAccessList(int fd, std::vector<AccessEntry>* entries);
int SystemChownFd(int fd, uint32_t uid, uint32_t gid);
int SystemSettle(int dir);
uint64_t SystemChangeTime(const struct stat& st);
size_t SystemMaxLinks();

}  // namespace platform
