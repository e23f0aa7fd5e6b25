#include "commands/fs/usage.h"

#include <memory>

void WriteJson(JsonWriter& w, const UsageInfo& usage) {
  w.BeginObject();
  w.Key("freeSize");
  w.Uint(usage.FreeSize);
  w.Key("fullSize");
  w.Uint(usage.FullSize);
  w.EndObject();
}

Fallible<UsageInfo> getDiskUsage(const std::string& dirPath, platform::Disks& disks) {
  platform::UsageFigures figures;
  if (int err = disks.PathUsage(dirPath, &figures)) return Failure::Errno(err);
  UsageInfo usage;
  usage.FreeSize = figures.Free;
  usage.FullSize = figures.Total;
  return usage;
}

Command CreateGetDiskUsageCommand(platform::Disks& disks) {
  Command command;
  command.Description = "Return all partitions";
  command.FlagSet = std::make_shared<FlagSet>("fs.getDiskUsage");
  std::string* dirPath = command.FlagSet->String("path", "", "Filesystem path");
  command.Run = [flags = command.FlagSet, dirPath, &disks](const Args& args) {
    flags->Parse(args);
    Fallible<UsageInfo> usage = getDiskUsage(*dirPath, disks);
    if (!usage.ok()) return CreateErrorOutput(usage.failure());
    return CreateSuccessOutput(JsonResult(*usage));
  };
  return command;
}
