#include "commands/fs/grant_write.h"

#include <memory>

#include "commands/fs/utils/access_unix.h"
#include "commands/parse_options.h"

Command CreateGrantWriteAccessCommand() {
  Command c;
  c.Description = "Make sure the file is writable by the user";
  c.FlagSet = std::make_shared<FlagSet>("fs.grantWriteAccess");
  std::string* dirPath = c.FlagSet->String("path", "", "Directory path");
  std::string* username = c.FlagSet->String("username", "", "Directory owner");
  bool* recursive = c.FlagSet->Bool("recursive", false, "Recursive");
  c.Run = [flags = c.FlagSet, dirPath, username, recursive](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    Status failure = GrantWriteAccess(platform::SystemFileSystem(), *dirPath, *username, *recursive);
    if (failure) return CreateErrorOutput(*failure);
    return CreateSuccessOutput();
  };
  return c;
}
