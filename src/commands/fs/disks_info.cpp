#include "commands/fs/disks_info.h"

#include <memory>
#include <utility>

#include "commands/parse_options.h"

void WriteJson(JsonWriter& w, const diskInfo& info) {
  w.BeginObject();
  w.Key("device");
  w.String(info.Device);
  w.Key("freeSize");
  w.Uint(info.FreeSize);
  w.Key("fileSystem");
  w.String(info.Fstype);
  w.Key("fullSize");
  w.Uint(info.FullSize);
  w.Key("mount");
  w.String(info.Mountpoint);
  w.Key("advancedInfo");
  w.String(info.Opts);
  w.EndObject();
}

Fallible<std::vector<diskInfo>> getDisksInfo(platform::Disks& disks) {
  std::vector<platform::PartitionEntry> partitions;
  if (int err = disks.ListPartitions(&partitions)) return Failure::Errno(err);
  std::vector<diskInfo> info;
  info.reserve(partitions.size());
  for (const platform::PartitionEntry& entry : partitions) {
    diskInfo disk;
    disk.Device = entry.Device;
    disk.Fstype = entry.Fstype;
    disk.Mountpoint = entry.Mountpoint;
    disk.Opts = entry.Opts;
    // Looked up by path, so two mounts on one directory both show the file
    // system the path reaches. A mount point the user may not search is
    // still listed, with no sizes.
    platform::UsageFigures usage;
    if (disks.PathUsage(entry.Mountpoint, &usage) == 0) {
      disk.FreeSize = usage.Free;
      disk.FullSize = usage.Total;
    }
    info.push_back(std::move(disk));
  }
  return info;
}

Command CreateGetDisksInfoCommand(platform::Disks& disks) {
  Command command;
  command.Description = "Return all partitions";
  command.Options = std::make_shared<FlagSet>("fs.getDisksInfo");
  // Accepted for the callers that pass it and ignored here: every mounted
  // file system is listed either way.
  command.Options->Bool("all", false, "Return all disks (eg memory)");
  command.Run = [flags = command.Options, &disks](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    Fallible<std::vector<diskInfo>> info = getDisksInfo(disks);
    if (!info.ok()) return CreateErrorOutput(info.failure());
    return CreateSuccessOutput(JsonResult(*info));
  };
  return command;
}
