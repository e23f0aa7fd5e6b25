// Whether a file examined through its descriptor has no name but the one it
// was reached by, so that handing it over hands over nothing outside the
// tree. The check comes in two halves around a settle of the file's
// directory (FileSystem::Settle), which a batch of files may share; why it
// holds is in docs/security.md.
#pragma once

#include <cstdint>
#include <string>

#include "platform/fs.h"

// Whether an entry examined as `info` is handed to `owner` only when it has
// no name but the one it was reached by: an entry other than a directory
// that `owner` does not own already could be a second name of a file
// anywhere on the same file system. One the system cannot open without side
// effects (Unopenable) is never changed at all, so it needs no check.
inline bool NeedsSoleNameCheck(const platform::FileInfo& info, int64_t owner) {
  return !info.IsDir && !info.Unopenable && static_cast<int64_t>(info.Uid) != owner;
}

class SoleNameCheck {
 public:
  SoleNameCheck() = default;
  ~SoleNameCheck() { End(); }
  SoleNameCheck(SoleNameCheck&& other) noexcept { *this = std::move(other); }
  SoleNameCheck& operator=(SoleNameCheck&& other) noexcept;
  SoleNameCheck(const SoleNameCheck&) = delete;
  SoleNameCheck& operator=(const SoleNameCheck&) = delete;

  // Before the settle. `info` is the examination through `fd`, made after
  // `clock` was read (FileSystem::Now). A file whose status changed within
  // the last seconds before `clock` is watched for changes of its link
  // count, then counted again; an older one needs no watch. Answers 0 or an
  // error number.
  int Begin(platform::FileSystem& fs, int fd, const platform::FileInfo& info, uint64_t clock);
  // After that settle: `*sole` tells whether the count was one, the name
  // `name` in `at` still leads to the file with a count of one and the same
  // status change time, and no change of its count was notified. Answers 0
  // or an error number; the check is over either way.
  int Finish(int at, const std::string& name, bool* sole);

 private:
  void End();

  platform::FileSystem* fs_ = nullptr;
  platform::FileInfo counted_;  // the count's examination, valid from Begin to Finish
  int watch_ = -1;
};
