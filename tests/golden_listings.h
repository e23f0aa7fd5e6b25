// The one copy of the listings the tool prints: the help listing (for a
// program started as /opt/tool, with the line feed the binary ends it with)
// and each command's usage listing. The unit tests and the whole-process
// tests check against these same texts. Written out by hand, never made from
// the code: RegisteredCommands.EachHasItsUsageListingHere fails for a
// command without a listing here, or a listing of a command that is gone.
#pragma once

inline constexpr char kHelpListing[] =
    "Usage: /opt/tool [GLOBAL_ARGUMENTS] COMMAND\n"
    "Global arguments:\n"
    "  -p, --pretty\tOutput JSON with indentation\n"
    "Commands:\n"
    "fs.ensureDirWritable Ensure dir exists and writable for user\n"
    "  --path string Directory path\n"
    "  --username string Directory owner\n"
    "\n"
    "fs.getDisksInfo Return all partitions\n"
    "  --all Return all disks (eg memory) (default false)\n"
    "\n"
    "fs.getDiskUsage Return all partitions\n"
    "  --path string Filesystem path\n"
    "\n"
    "fs.grantWriteAccess Make sure the file is writable by the user\n"
    "  --path string Directory path\n"
    "  --recursive Recursive (default false)\n"
    "  --username string Directory owner\n";

inline constexpr char kEnsureUsage[] =
    "Usage of fs.ensureDirWritable:\n  -path string\n    \tDirectory path\n  -username string\n"
    "    \tDirectory owner\n";
inline constexpr char kDisksUsage[] = "Usage of fs.getDisksInfo:\n  -all\n    \tReturn all disks (eg memory)\n";
inline constexpr char kDiskUsageUsage[] = "Usage of fs.getDiskUsage:\n  -path string\n    \tFilesystem path\n";
inline constexpr char kGrantUsage[] =
    "Usage of fs.grantWriteAccess:\n  -path string\n    \tDirectory path\n  -recursive\n"
    "    \tRecursive\n  -username string\n    \tDirectory owner\n";


// Each command's usage listing by the command's name.
inline constexpr struct {
  const char* command;
  const char* usage;
} kUsageListings[] = {
    {"fs.ensureDirWritable", kEnsureUsage},
    {"fs.getDisksInfo", kDisksUsage},
    {"fs.getDiskUsage", kDiskUsageUsage},
    {"fs.grantWriteAccess", kGrantUsage},
};
