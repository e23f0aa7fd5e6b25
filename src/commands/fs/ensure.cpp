/*
 * Puts ensureDirWritable behind a command: the options give the directory and the account, and the
 * output is a success document or the failure.
 */
#include "commands/fs/ensure.h"

#include <memory>

#include "ownership/ensure_dir_writable.h"
#include "commands/parse_options.h"

Command CreateEnsureDirWritableCommand(platform::FileSystem& fs) {
  Command c;
  c.Description = "Ensure dir exists and writable for user";
  c.Options = std::make_shared<FlagSet>("fs.ensureDirWritable");
  std::string* dirPath = c.Options->String("path", "", "Directory path");
  std::string* username = c.Options->String("username", "", "Directory owner");
  // fs is held by reference and must outlive the command; both strings are read only after
  // parsing.
  c.Run = [flags = c.Options, dirPath, username, &fs](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    MaybeFailure failure = ensureDirWritable(fs, *dirPath, *username);
    if (failure) return CreateErrorOutput(*failure);
    return CreateSuccessOutput();
  };
  return c;
}
