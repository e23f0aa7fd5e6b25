/*
 * Decodes raw statfs records, held as plain bytes, into partition entries and usage figures.
 * StatfsDisks gets the bytes through calls_, whose functions return an error number instead of
 * leaving it in errno, and reads them through StatfsRecord by fixed offsets. A listing takes two
 * calls, one for the count and one for the records, so the mount table may change in between; a
 * usage query needs a single record.
 */
#include "platform/statfs_record.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/interrupted.h"

namespace platform {

// Copied rather than read through a cast pointer, as bytes at an arbitrary offset need not be
// aligned for the type. The value is taken in the machine's own byte order.
uint32_t StatfsRecord::Read32(size_t offset) const {
  uint32_t value;
  std::memcpy(&value, bytes_ + offset, sizeof value);
  return value;
}

uint64_t StatfsRecord::Read64(size_t offset) const {
  uint64_t value;
  std::memcpy(&value, bytes_ + offset, sizeof value);
  return value;
}

std::string StatfsRecord::Fstypename() const {
  return fieldText(bytes_ + kStatfsFstypenameOffset, kStatfsFstypenameSize);
}

std::string StatfsRecord::Mntonname() const {
  return fieldText(bytes_ + kStatfsMntonnameOffset, kStatfsPathSize);
}

std::string StatfsRecord::Mntfromname() const {
  return fieldText(bytes_ + kStatfsMntfromnameOffset, kStatfsPathSize);
}

// Takes the first run of nonzero bytes: 0 0 'a' 'b' 0 'c' gives "ab". A field filled to its last
// byte needs no terminator, and one of zeros only gives an empty string.
std::string fieldText(const unsigned char* field, size_t size) {
  size_t start = 0;
  while (start < size && field[start] == 0) ++start;
  size_t end = start;
  while (end < size && field[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(field) + start, end - start);
}

// The words follow the table's order, not that of the bits, and bits outside the table are
// dropped. Read-only with nodev and nosuid gives "ro,nosuid,nodev".
std::string mountOptionsText(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* text;
  } kWords[] = {
      {kMntSynchronous, ",sync"},     {kMntNoexec, ",noexec"},
      {kMntNosuid, ",nosuid"},        {kMntUnion, ",union"},
      {kMntAsync, ",async"},          {kMntDontbrowse, ",nobrowse"},
      {kMntAutomounted, ",automounted"}, {kMntJournaled, ",journaled"},
      {kMntMultilabel, ",multilabel"}, {kMntNoatime, ",noatime"},
      {kMntNodev, ",nodev"},
  };
  std::string text = (flags & kMntRdonly) ? "ro" : "rw";
  for (const auto& word : kWords) {
    if (flags & word.bit) text += word.text;
  }
  return text;
}

int StatfsDisks::ListPartitions(std::vector<PartitionEntry>* entries) {
  int count = 0;
  // A null buffer asks only for the number of mounted file systems.
  if (int err = RepeatIfInterruptedError([&] { return calls_.Getfsstat(nullptr, 0, kMntWait, &count); })) return err;

  // The buffer size is an int; more records than fit are never asked for.
  size_t slots = count > 0 ? static_cast<size_t>(count) : 0;
  if (slots > static_cast<size_t>(INT_MAX) / kStatfsRecordSize) {
    slots = static_cast<size_t>(INT_MAX) / kStatfsRecordSize;
  }
  std::vector<unsigned char> buffer(slots * kStatfsRecordSize, 0);
  int filled = 0;
  if (int err = RepeatIfInterruptedError([&] {
        return calls_.Getfsstat(slots ? buffer.data() : nullptr, static_cast<int>(buffer.size()), kMntWait,
                                &filled);
      })) {
    return err;
  }

  // File systems unmounted between the two calls leave their slots unfilled;
  // those hold no file system and are not listed.
  size_t listed = std::min(slots, filled > 0 ? static_cast<size_t>(filled) : 0);
  // Cleared only after both calls succeeded, so a failure leaves the caller's list as it was.
  entries->clear();
  entries->reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    StatfsRecord record(buffer.data() + i * kStatfsRecordSize);
    PartitionEntry entry;
    entry.Opts = mountOptionsText(record.Flags());
    entry.Device = record.Mntfromname();
    entry.Mountpoint = record.Mntonname();
    entry.Fstype = record.Fstypename();
    entries->push_back(std::move(entry));
  }
  return 0;
}

int StatfsDisks::PathUsage(const std::string& path, UsageFigures* usage) {
  // c_str() would end at the NUL, and the figures would be those of a different path.
  if (path.find('\0') != std::string::npos) return EINVAL;
  std::vector<unsigned char> buffer(kStatfsRecordSize, 0);
  if (int err = RepeatIfInterruptedError([&] { return calls_.Statfs(path.c_str(), buffer.data()); })) return err;
  StatfsRecord record(buffer.data());
  // Both counts are in units of Bsize: 2,000,000 blocks of 4096 bytes make 8,192,000,000, more
  // than 32 bits hold.
  usage->Total = record.Blocks() * static_cast<uint64_t>(record.Bsize());
  usage->Free = record.Bavail() * static_cast<uint64_t>(record.Bsize());
  return 0;
}

}  // namespace platform
