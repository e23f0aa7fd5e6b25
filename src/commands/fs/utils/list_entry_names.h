// Listing one directory of the walk: open it without following a link, make
// sure it is the directory that was examined, read every name, sort them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.h"
#include "platform/fs.h"

// One name of a listing, kept in the listing's shared text so that a wide
// directory costs one allocation for its names and sorting moves small keys.
struct ListedName {
  uint64_t Prefix;  // the first 8 bytes, big-endian, NUL-padded: orders most pairs
  uint32_t Offset;
  uint16_t Length;  // a name field holds at most 1024 bytes
  platform::EntryKind Kind;  // as the listing told it
};

struct Listing {
  int Fd = -1;  // the directory, still open: the caller closes it
  std::string Text;  // every name, one after the other
  std::vector<ListedName> Names;  // ascending unsigned-byte order, no "." or ".."

  std::string_view Name(const ListedName& n) const { return {Text.data() + n.Offset, n.Length}; }
};

// Opens `name` relative to `at` (a path when `at` is platform::kAtCwd), with
// O_NOFOLLOW when `nofollow`. `path` is the text failures carry; `examined` is
// what the examination of that entry found. Failures are PathFailures with Op
// "open" (also when the opened directory is not the examined one: ENOENT, as
// for an entry that went away), "fcntl"/"fdopendir" (making the stream) or
// "readdir"; the directory is closed on every failure.
Fallible<Listing> listEntryNames(platform::FileSystem& fs, int at, const std::string& name,
                                 const std::string& path, const platform::FileInfo& examined,
                                 bool nofollow);

// Opens the directory `name` relative to `at` and checks that it is the one
// `expected` describes. Answers the descriptor, or an error number (ENOENT
// for a different directory).
int openExamined(platform::FileSystem& fs, int at, const std::string& name,
                 const platform::FileInfo& expected, bool nofollow, int* fd);
