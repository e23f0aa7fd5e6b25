/*
 * Lists the platform's partitions and joins each with a usage lookup on its mount point, giving
 * one record per entry in listing order. The platform is reached through a set of calls handed to
 * the command, with the system's own as the default. The command parses its options, runs
 * getDisksInfo and writes the records or the failure as JSON.
 */
#include "commands/fs/disks.h"

#include <memory>
#include <utility>

#include "commands/parse_options.h"

// The JSON names differ from the fields: Fstype goes out as fileSystem, Mountpoint as mount, Opts
// as advancedInfo.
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

Fallible<std::vector<diskInfo>> getDisksInfo(bool all, const platform::DiskCalls& calls) {
  Fallible<std::vector<platform::PartitionEntry>> partitions = calls.listPartitions(all);
  // Only a failed listing fails the whole, before any usage lookup is made.
  if (!partitions.ok()) return partitions.failure();
  std::vector<diskInfo> info;
  info.reserve(partitions->size());
  for (const platform::PartitionEntry& entry : *partitions) {
    diskInfo disk;
    disk.Device = entry.Device;
    disk.Fstype = entry.Fstype;
    disk.Mountpoint = entry.Mountpoint;
    disk.Opts = entry.Opts;
    // Looked up by path, so two mounts on one directory both show the file
    // system the path reaches. A mount point the user may not search is
    // still listed, with no sizes.
    Fallible<platform::UsageFigures> usage = calls.pathUsage(entry.Mountpoint);
    if (usage.ok()) {
      disk.FreeSize = usage->Free;
      disk.FullSize = usage->Total;
    }
    info.push_back(std::move(disk));
  }
  return info;
}

Command CreateGetDisksInfoCommand() { return CreateGetDisksInfoCommand(platform::SystemDiskCalls()); }

Command CreateGetDisksInfoCommand(platform::DiskCalls calls) {
  Command command;
  command.Description = "Return all partitions";
  command.Options = std::make_shared<FlagSet>("fs.getDisksInfo");
  bool* all = command.Options->Bool("all", false, "Return all disks (eg memory)");
  // calls is moved into the closure, so the command keeps its own; *all is read only after
  // parsing.
  command.Run = [flags = command.Options, all, calls = std::move(calls)](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    Fallible<std::vector<diskInfo>> info = getDisksInfo(*all, calls);
    if (!info.ok()) return CreateErrorOutput(info.failure());
    return CreateSuccessOutput(JsonResult(*info));
  };
  return command;
}
