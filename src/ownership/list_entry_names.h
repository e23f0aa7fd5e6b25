// Listing one directory of the walk: open it without following a link, make
// sure it is the directory that was examined (OpenExamined), read every name
// and sort them (listEntryNames); docs/security.md, the owner-change form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ownership/open_fd.h"
#include "core/failure.h"
#include "platform/fs.h"

// One name of a listing, kept in the listing's text so that sorting moves
// small keys.
struct ListedName {
  uint64_t Prefix;  // the first 8 bytes, big-endian, NUL-padded: orders most pairs
  uint32_t Offset;  // in the listing's text, see Listing
  uint16_t Length;  // a name field holds at most 1024 bytes
  platform::EntryKind Kind;  // as the listing told it
  // Where the listing examined it (a File or Link kind), the bytes of its
  // file id kept in the text right after the name: 4 when it fits, else 8.
  uint8_t IdBytes;
};

// The names are kept one after the other in blocks that are never moved or
// copied once written, so that a wide directory costs its names' bytes and
// a key per name, not twice its names while a growing text is copied. Block
// k holds up to min(256 << k, 64 KiB) bytes (more for a longer name) and
// starts at offset k * 64 KiB: small directories stay small.
struct Listing {
  static constexpr size_t kBlockSpan = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> Blocks;
  size_t BlockUsed = 0, BlockSize = 0;  // of the last block
  std::vector<ListedName> Names;  // ascending unsigned-byte order, no "." or ".."

  std::string_view Name(const ListedName& n) const {
    return {Blocks[n.Offset / kBlockSpan].get() + n.Offset % kBlockSpan, n.Length};
  }
  // The file id the listing's record gave (IdBytes), on the directory's
  // own device: a record of another device's entry examines nothing.
  uint64_t RecordId(const ListedName& n) const;
  // Keeps `text` and tells where; false when the offsets are used up (4 GiB
  // of names). May throw std::bad_alloc.
  bool Keep(std::string_view text, uint32_t* offset);
};

// Reads every name of the directory open as `dir`, whose device is `dev`,
// into `listing`; `path` is the text failures carry. Failures are
// PathFailures with Op "fcntl"/"fdopendir" (making the stream) or
// "readdir", and leave no names; the directory stays open either way.
// Where the listing examines (macOS), each entry's record stands for its
// examination by name until its visit, so its file id is kept beside its
// name; names are still handed out in byte order.
MaybeFailure listEntryNames(platform::FileSystem& fs, int dir, uint64_t dev, const std::string& path,
                            Listing* listing);

// Opens the directory `name` relative to `at` and checks that it is the one
// `expected` describes. Answers 0 with `fd` open on it, or an error number
// (ENOENT for a different directory).
int OpenExamined(platform::FileSystem& fs, int at, const std::string& name,
                 const platform::FileInfo& expected, bool nofollow, OpenFd* fd);
