// fs.getDisksInfo: every mounted file system with its device, mount point,
// type, options and sizes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/failure.h"
#include "core/json.h"
#include "platform/mounts.h"

struct diskInfo {
  std::string Device;
  uint64_t FreeSize = 0;
  std::string Fstype;
  uint64_t FullSize = 0;
  std::string Mountpoint;
  std::string Opts;
};

// {"device","freeSize","fileSystem","fullSize","mount","advancedInfo"}, in
// that order.
void WriteJson(JsonWriter& w, const diskInfo& info);

// One record per listed file system, in the listing's order, duplicates
// included. Sizes come from a usage query on each mount point; a failing
// query leaves them 0. Only a failing listing fails the whole.
Fallible<std::vector<diskInfo>> getDisksInfo(platform::Disks& disks);

Command CreateGetDisksInfoCommand(platform::Disks& disks);
