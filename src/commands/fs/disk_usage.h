// fs.getDiskUsage: the total and free size of the file system holding a path.
#pragma once

#include <cstdint>
#include <string>

#include "core/command.h"
#include "core/failure.h"
#include "core/json.h"
#include "platform/mounts.h"

struct UsageInfo {
  uint64_t FreeSize = 0;
  uint64_t FullSize = 0;
};

// {"freeSize","fullSize"}, in that order.
void WriteJson(JsonWriter& w, const UsageInfo& usage);

// The path goes to the platform as given: not made absolute, not cleaned.
Fallible<UsageInfo> getDiskUsage(const std::string& dirPath, platform::Disks& disks);

Command CreateGetDiskUsageCommand(platform::Disks& disks);
