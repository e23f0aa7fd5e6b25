/*
 * Reports the free and full size found for a path. The figures come from an injected set of
 * platform calls, pass unchanged through UsageInfo and leave as a JSON object; a failed query
 * becomes the command's error output instead.
 */
#include "commands/fs/usage.h"

#include <memory>
#include <utility>

#include "commands/parse_options.h"

void WriteJson(JsonWriter& w, const UsageInfo& usage) {
  w.BeginObject();
  w.Key("freeSize");
  w.Uint(usage.FreeSize);
  w.Key("fullSize");
  w.Uint(usage.FullSize);
  w.EndObject();
}

Fallible<UsageInfo> getDiskUsage(const std::string& dirPath, const platform::DiskCalls& calls) {
  Fallible<platform::UsageFigures> figures = calls.pathUsage(dirPath);
  if (!figures.ok()) return figures.failure();
  UsageInfo usage;
  usage.FreeSize = figures->Free;
  usage.FullSize = figures->Total;
  return usage;
}

Command CreateGetDiskUsageCommand() { return CreateGetDiskUsageCommand(platform::SystemDiskCalls()); }

Command CreateGetDiskUsageCommand(platform::DiskCalls calls) {
  Command command;
  command.Description = "Return all partitions";
  command.Options = std::make_shared<FlagSet>("fs.getDiskUsage");
  std::string* dirPath = command.Options->String("path", "", "Filesystem path");
  // The closure shares ownership of the option set it parses into, so the set lives as long as Run
  // does; `dirPath` is read after parsing, once the set holds this call's arguments.
  command.Run = [flags = command.Options, dirPath, calls = std::move(calls)](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    Fallible<UsageInfo> usage = getDiskUsage(*dirPath, calls);
    if (!usage.ok()) return CreateErrorOutput(usage.failure());
    return CreateSuccessOutput(JsonResult(*usage));
  };
  return command;
}
