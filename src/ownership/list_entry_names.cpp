#include "ownership/list_entry_names.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>


uint64_t Listing::RecordId(const ListedName& n) const {
  const char* at = Blocks[n.Offset / kBlockSpan].get() + n.Offset % kBlockSpan + n.Length;
  uint64_t id = 0;
  for (unsigned i = 0; i < n.IdBytes; ++i) id |= uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return id;
}

bool Listing::Keep(std::string_view text, uint32_t* offset) {
  if (Blocks.empty() || BlockSize - BlockUsed < text.size()) {
    if (Blocks.size() >= (uint64_t{1} << 32) / kBlockSpan) return false;
    size_t size = std::max(std::min(size_t{256} << std::min(Blocks.size(), size_t{8}), kBlockSpan), text.size());
    std::unique_ptr<char[]> block(new char[size]);
    Blocks.push_back(std::move(block));
    BlockSize = size;
    BlockUsed = 0;
  }
  char* at = Blocks.back().get() + BlockUsed;
  std::copy(text.begin(), text.end(), at);
  *offset = static_cast<uint32_t>((Blocks.size() - 1) * kBlockSpan + BlockUsed);
  BlockUsed += text.size();
  return true;
}

namespace {

// Gives back every name a failed listing read.
void ForgetNames(Listing& listing) {
  std::vector<ListedName>().swap(listing.Names);
  std::vector<std::unique_ptr<char[]>>().swap(listing.Blocks);
  listing.BlockUsed = listing.BlockSize = 0;
}

// The names of a wide directory are what grows with the input here. Answers
// false when there is no memory left for one more, after giving back what the
// listing holds so that the failure itself can still be made.
bool AppendName(Listing& listing, ListedName name, std::string_view text) {
  try {
    if (listing.Keep(text, &name.Offset)) {
      // Its file id, if any, is the last IdBytes of the text kept.
      name.Length = static_cast<uint16_t>(text.size() - name.IdBytes);
      listing.Names.push_back(name);
      return true;
    }
  } catch (const std::bad_alloc&) {
  }
  ForgetNames(listing);
  return false;
}

}  // namespace

int OpenExamined(platform::FileSystem& fs, int at, const std::string& name,
                 const platform::FileInfo& expected, bool nofollow, OpenFd* fd) {
  int raw = -1;
  int err = fs.OpenDirectory(at, name, nofollow, &raw);
  if (err != 0) return err;
  OpenFd opened(fs, raw);
  platform::FileInfo info;
  err = fs.Fstat(opened.Get(), &info);
  if (err != 0) return err;
  if (!platform::SameObject(info, expected)) return ENOENT;
  *fd = std::move(opened);
  return 0;
}

MaybeFailure listEntryNames(platform::FileSystem& fs, int dir, uint64_t dev, const std::string& path,
                            Listing* listing) {
  std::unique_ptr<platform::DirStream> stream;
  PathOp op = PathOp::Fdopendir;
  int err = fs.OpenStream(dir, &stream, &op);
  if (err != 0) return Failure::Path(op, path, err);
  std::string kept;  // a name with its record's file id
  for (;;) {
    uint64_t ino = 0, record_dev = 0;
    std::string_view entry;
    platform::EntryKind kind = platform::EntryKind::Unknown;
    err = stream->Next(&ino, &entry, &kind, &record_dev);
    if (err != 0) {
      ForgetNames(*listing);
      return Failure::Path(PathOp::Readdir, path, err);
    }
    if (entry.data() == nullptr) break;
    if (ino == 0 || entry == "." || entry == "..") continue;  // ino 0: deleted, still listed
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
      prefix = prefix << 8 | (i < entry.size() ? static_cast<unsigned char>(entry[i]) : 0u);
    }
    uint8_t id_bytes = 0;
    const bool examined = kind == platform::EntryKind::File || kind == platform::EntryKind::Link ||
                          kind == platform::EntryKind::Special;
    // Another device's entry (a mount point) is examined as if the listing
    // had told nothing: its record describes what the mount covers or the
    // mount itself, whichever the system answers.
    if (examined && record_dev != dev) kind = platform::EntryKind::Other;
    std::string_view text = entry;
    if (kind == platform::EntryKind::File || kind == platform::EntryKind::Link) {
      id_bytes = ino >> 32 == 0 ? 4 : 8;
      kept.assign(entry.data(), entry.size());
      for (unsigned i = 0; i < id_bytes; ++i) kept += static_cast<char>(ino >> (8 * i) & 0xFF);
      text = kept;
    }
    if (!AppendName(*listing, {prefix, 0, static_cast<uint16_t>(text.size()), kind, id_bytes}, text)) {
      return Failure::Path(PathOp::Readdir, path, ENOMEM);
    }
  }
  stream.reset();  // the listing is complete before anything in it is examined
  // The sort works in place and needs no memory. Names hold no NUL byte, so
  // equal prefixes of names no longer than 8 bytes mean equal names.
  // std::string_view compares bytes as unsigned.
  std::vector<ListedName>& names = listing->Names;
  std::sort(names.begin(), names.end(), [listing](const ListedName& a, const ListedName& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix;
    if (a.Length <= 8 && b.Length <= 8) return a.Length < b.Length;
    return listing->Name(a) < listing->Name(b);
  });
  return std::nullopt;
}
