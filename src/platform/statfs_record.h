// The macOS mounted-file-system record (the 64-bit-inode struct statfs, laid
// out as statfs64: 2168 bytes) and the listing and usage logic over it, kept
// apart from the system calls so that the same decoding runs, and is tested,
// on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/mounts.h"

namespace platform {

constexpr size_t kStatfsRecordSize = 2168;

// Byte offsets of the fields the tool reads. The macOS build checks each
// number here against the SDK's declarations (mounts_macos.cpp).
constexpr size_t kStatfsBsizeOffset = 0;          // uint32_t block size
constexpr size_t kStatfsBlocksOffset = 8;         // uint64_t total blocks
constexpr size_t kStatfsBavailOffset = 24;        // uint64_t blocks free to non-superusers
constexpr size_t kStatfsFlagsOffset = 64;         // uint32_t mount flags
constexpr size_t kStatfsFstypenameOffset = 72;    // char[16]
constexpr size_t kStatfsMntonnameOffset = 88;     // char[1024]
constexpr size_t kStatfsMntfromnameOffset = 1112; // char[1024]
constexpr size_t kStatfsFstypenameSize = 16;
constexpr size_t kStatfsPathSize = 1024;

// Mount flags that have a word in the options text.
constexpr uint32_t kMntRdonly = 0x00000001;
constexpr uint32_t kMntSynchronous = 0x00000002;
constexpr uint32_t kMntNoexec = 0x00000004;
constexpr uint32_t kMntNosuid = 0x00000008;
constexpr uint32_t kMntNodev = 0x00000010;
constexpr uint32_t kMntUnion = 0x00000020;
constexpr uint32_t kMntAsync = 0x00000040;
constexpr uint32_t kMntDontbrowse = 0x00100000;
constexpr uint32_t kMntAutomounted = 0x00400000;
constexpr uint32_t kMntJournaled = 0x00800000;
constexpr uint32_t kMntMultilabel = 0x04000000;
constexpr uint32_t kMntNoatime = 0x10000000;

// getfsstat's flag asking each file system for current figures.
constexpr int kMntWait = 1;

// Reads the fields of one record in place; the record may sit at any
// alignment inside a listing buffer.
class StatfsRecord {
 public:
  explicit StatfsRecord(const unsigned char* bytes) : bytes_(bytes) {}

  uint32_t Bsize() const { return Read32(kStatfsBsizeOffset); }
  uint64_t Blocks() const { return Read64(kStatfsBlocksOffset); }
  uint64_t Bavail() const { return Read64(kStatfsBavailOffset); }
  uint32_t Flags() const { return Read32(kStatfsFlagsOffset); }
  std::string Fstypename() const;
  std::string Mntonname() const;
  std::string Mntfromname() const;

 private:
  uint32_t Read32(size_t offset) const;
  uint64_t Read64(size_t offset) const;

  const unsigned char* bytes_;
};

// The text of a fixed, NUL-padded name field: leading NUL bytes skipped, then
// up to the next NUL or the field's end. A field of nothing but NUL bytes is
// the empty text.
std::string fieldText(const unsigned char* field, size_t size);

// "ro" or "rw", then a word for each flag of the table that is set, nodev
// last. Other bits add nothing.
std::string mountOptionsText(uint32_t flags);

// The two system calls the BSD listing and usage query are made of, one call
// each, answering 0 or the system's error number; nothing here repeats an
// interrupted call.
class StatfsCalls {
 public:
  virtual ~StatfsCalls() = default;
  // getfsstat(buf, bufsize, flags): `count` is the number of file systems
  // (buf null), or the number of records written into buf.
  virtual int Getfsstat(void* buf, int bufsize, int flags, int* count) = 0;
  // statfs(path, record).
  virtual int Statfs(const char* path, void* record) = 0;
};

// The disk operations over the calls. The listing counts, then fills a
// buffer of that many records, and lists the records the second call filled;
// the usage is Total = f_blocks × f_bsize, Free = f_bavail × f_bsize. An
// interrupted call is made again.
class StatfsDisks : public Disks {
 public:
  explicit StatfsDisks(StatfsCalls& calls) : calls_(calls) {}

  int ListPartitions(std::vector<PartitionEntry>* entries) override;
  int PathUsage(const std::string& path, UsageFigures* usage) override;

 private:
  StatfsCalls& calls_;
};

}  // namespace platform
