/*
 * Turns three command-line options into one GrantWriteAccess call, and the failure it may return
 * into the command's output document.
 */
#include "commands/fs/grant_write.h"

#include <memory>

#include "ownership/hand_over.h"
#include "commands/parse_options.h"

Command CreateGrantWriteAccessCommand(platform::FileSystem& fs) {
  Command c;
  c.Description = "Make sure the file is writable by the user";
  c.Options = std::make_shared<FlagSet>("fs.grantWriteAccess");
  std::string* dirPath = c.Options->String("path", "", "Directory path");
  std::string* username = c.Options->String("username", "", "Directory owner");
  bool* recursive = c.Options->Bool("recursive", false, "Recursive");
  // fs is captured by reference and must outlive the command; the captured shared pointer keeps
  // the flag set alive with the closure.
  c.Run = [flags = c.Options, dirPath, username, recursive, &fs](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    MaybeFailure failure = GrantWriteAccess(fs, *dirPath, *username, *recursive);
    if (failure) return CreateErrorOutput(*failure);
    return CreateSuccessOutput();
  };
  return c;
}
