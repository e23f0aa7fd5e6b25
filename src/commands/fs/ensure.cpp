#include "commands/fs/ensure.h"

#include <memory>

#include "ownership/hand_over.h"
#include "ownership/make_dir_tree.h"
#include "commands/parse_options.h"

MaybeFailure ensureDirWritable(platform::FileSystem& fs, const std::string& dirPath,
                               const std::string& userName) {
  MadeDir made;
  MaybeFailure failed = makeDirTree(fs, dirPath, 0755, &made);
  if (failed) return Failure::Wrap("can't create dir " + dirPath + ": ", *failed);
  if (userName.empty()) return std::nullopt;
  auto [id, lookup] = getUidByLogin(fs, userName);
  if (lookup) return lookup;
  // The owner change lands on the directory just made or found, not on
  // whatever the path names by now.
  ResolvedPath top;
  top.Entry = std::move(made.Dir);
  top.Untrusted = made.Untrusted;
  return HandOver(fs, dirPath, std::move(top), static_cast<uint32_t>(id), false);
}

Command CreateEnsureDirWritableCommand(platform::FileSystem& fs) {
  Command c;
  c.Description = "Ensure dir exists and writable for user";
  c.Options = std::make_shared<FlagSet>("fs.ensureDirWritable");
  std::string* dirPath = c.Options->String("path", "", "Directory path");
  std::string* username = c.Options->String("username", "", "Directory owner");
  c.Run = [flags = c.Options, dirPath, username, &fs](const Args& args) {
    ParseOptionsOrExit(*flags, args);
    MaybeFailure failure = ensureDirWritable(fs, *dirPath, *username);
    if (failure) return CreateErrorOutput(*failure);
    return CreateSuccessOutput();
  };
  return c;
}
