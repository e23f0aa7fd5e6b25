// A substitute for the BSD statfs and getfsstat calls (platform::StatfsCalls)
// that fills the records byte by byte, can fail or be interrupted, and can
// change what is mounted between two calls.
#pragma once

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/failure.h"
#include "platform/statfs_record.h"

namespace platform {

// A mounted file system as the fake calls report it.
struct FakeMount {
  std::string from, on, type;
  uint32_t flags = 0;
  uint32_t bsize = 0;
  uint64_t blocks = 0, bavail = 0;
};

// Fills records the way the system lays them out, by byte offset, so the
// record view is checked against the layout rather than against itself.
inline void FillRecord(unsigned char* record, const FakeMount& m) {
  std::memcpy(record + 0, &m.bsize, 4);
  std::memcpy(record + 8, &m.blocks, 8);
  uint64_t bfree = m.bavail + 7;  // f_bfree, never to be read
  std::memcpy(record + 16, &bfree, 8);
  std::memcpy(record + 24, &m.bavail, 8);
  std::memcpy(record + 64, &m.flags, 4);
  std::memcpy(record + 72, m.type.data(), std::min<size_t>(m.type.size(), 16));
  std::memcpy(record + 88, m.on.data(), std::min<size_t>(m.on.size(), 1024));
  std::memcpy(record + 1112, m.from.data(), std::min<size_t>(m.from.size(), 1024));
}

struct FakeStatfs : StatfsCalls {
  std::vector<FakeMount> mounted;
  // What the second getfsstat call sees, when something (un)mounts between.
  std::vector<FakeMount> mounted_later;
  bool changes_between_calls = false;
  int fail_at_call = 0;  // 1 or 2: that getfsstat call fails with fail_errno
  int fail_errno = 0;
  int interruptions = 0;  // getfsstat calls that fail with EINTR before any succeeds
  int statfs_interruptions = 0;  // the same for statfs

  int getfsstat_calls = 0;
  std::vector<int> flags_seen, sizes_seen;
  std::vector<bool> buffer_given;
  int statfs_calls = 0;
  bool statfs_record_was_zero = true;

  int Getfsstat(void* buf, int bufsize, int flags, int* count) override {
    if (interruptions > 0) {
      --interruptions;
      return EINTR;
    }
    ++getfsstat_calls;
    flags_seen.push_back(flags);
    sizes_seen.push_back(bufsize);
    buffer_given.push_back(buf != nullptr);
    if (fail_at_call == getfsstat_calls) return fail_errno;
    const std::vector<FakeMount>& now = (getfsstat_calls > 1 && changes_between_calls) ? mounted_later : mounted;
    if (buf == nullptr) {
      *count = static_cast<int>(now.size());
      return 0;
    }
    size_t room = static_cast<size_t>(bufsize) / kStatfsRecordSize;
    size_t n = std::min(room, now.size());
    for (size_t i = 0; i < n; ++i) FillRecord(static_cast<unsigned char*>(buf) + i * kStatfsRecordSize, now[i]);
    *count = static_cast<int>(n);
    return 0;
  }
  int Statfs(const char* path, void* record) override {
    if (statfs_interruptions > 0) {
      --statfs_interruptions;
      return EINTR;
    }
    ++statfs_calls;
    const unsigned char* bytes = static_cast<const unsigned char*>(record);
    for (size_t i = 0; i < kStatfsRecordSize; ++i) {
      if (bytes[i] != 0) statfs_record_was_zero = false;
    }
    for (const FakeMount& m : mounted) {
      if (m.on == path) {
        FillRecord(static_cast<unsigned char*>(record), m);
        return 0;
      }
    }
    return ENOENT;
  }
};

// The listing over the calls, as a value to look at.
inline Fallible<std::vector<PartitionEntry>> List(FakeStatfs& sys) {
  std::vector<PartitionEntry> entries;
  if (int err = StatfsDisks(sys).ListPartitions(&entries)) return Failure::Errno(err);
  return entries;
}

inline FakeStatfs TwoVolumes() {
  FakeStatfs sys;
  sys.mounted = {
      {"/dev/disk1s1", "/", "apfs", kMntRdonly | kMntNosuid | kMntJournaled, 4, 200, 50},
      {"devfs", "/dev", "devfs", kMntNodev | kMntUnion | kMntDontbrowse, 2, 188, 0},
  };
  return sys;
}

}  // namespace platform
