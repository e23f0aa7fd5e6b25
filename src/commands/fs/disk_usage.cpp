/*
 * Asks the platform for the space of the file system behind one path and gives it back as JSON.
 * The command parses its options, runs getDiskUsage and turns either outcome into a document.
 */
#include "commands/fs/disk_usage.h"

#include <memory>

#include "commands/parse_options.h"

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
  // Non-zero is the error number, passed on as the failure; figures is read only after 0.
  if (int err = disks.PathUsage(dirPath, &figures)) return Failure::Errno(err);
  UsageInfo usage;
  usage.FreeSize = figures.Free;
  usage.FullSize = figures.Total;
  return usage;
}

Command CreateGetDiskUsageCommand(platform::Disks& disks) {
  Command command;
  command.Description = "Return all partitions";
  command.Options = std::make_shared<FlagSet>("fs.getDiskUsage");
  std::string* dirPath = command.Options->String("path", "", "Filesystem path");
  // disks is held by reference, so it must outlive the command; the shared flags keep the FlagSet
  // alive.
  command.Run = [flags = command.Options, dirPath, &disks](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    Fallible<UsageInfo> usage = getDiskUsage(*dirPath, disks);
    if (!usage.ok()) return CreateErrorOutput(usage.failure());
    return CreateSuccessOutput(JsonResult(*usage));
  };
  return command;
}
