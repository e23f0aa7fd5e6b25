// Whether a file examined through its descriptor has no name but the one it
// was reached by, so that handing it over hands over nothing outside the
// tree. The check comes in two halves around a settle of the file's
// directory (FileSystem::Settle), which a batch of files may share; why it
// holds is in docs/security.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ownership/trust_rules.h"
#include "platform/fs.h"

// The most one run waits in all for the clock (WaitForChangeTimes): four
// seconds, two waits of the longest kind.
constexpr uint64_t kMostSoleNameWait = 4000000000u;

// The facts of the volume of one directory as the checks of its files ask
// them: every file of a directory lies on the directory's volume unless it
// is a mount point of its own, so they are asked once for the directory (by
// the first check that needs them) and again after each second look at it
// (Forget), not once per file. A file on another device asks for its own.
class DirectoryVolume {
 public:
  // The facts of the volume holding the file open at `fd`, examined as
  // `file`. Answers 0 or an error number.
  int Of(platform::FileSystem& fs, int fd, const platform::FileInfo& file, platform::VolumeFacts* facts);
  // The directory changed, or was looked at again: ask anew.
  void Forget() { known_ = false; }

 private:
  bool known_ = false;
  uint64_t dev_ = 0;
  platform::VolumeFacts facts_;
};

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
  // count, then counted again; an older one needs no watch. Where the watch
  // is not ordered with the settle and the volume's change times are
  // coarser than a microsecond, such a file waits instead (Waits) until its
  // change counts as old; `volume` tells that, for the file's directory.
  // Answers 0 or an error number.
  int Begin(platform::FileSystem& fs, int fd, const platform::FileInfo& info, uint64_t clock,
            DirectoryVolume* volume);
  // The clock the check waits for before its file can be examined again, or
  // 0 when it does not wait.
  uint64_t Waits() const { return wait_until_; }
  // Once the clock, read as `clock`, has passed Waits(): examines the file
  // again through its descriptor, before the settle; a change that is not
  // old by `clock` either (the file changed again meanwhile) could share its
  // stamp with a later one, and the file is refused. `gave_up`: the run
  // waited its most, and the file is refused unchecked.
  void Resume(uint64_t clock, bool gave_up);
  // After that settle: `*sole` tells whether the count was one, the name
  // `name` in `at` still leads to the file with a count of one and the same
  // status change time, and no change of its count was notified. Answers 0
  // or an error number; the check is over either way.
  int Finish(int at, const std::string& name, bool* sole);
  // Ends its watch, if any; the check may be begun again.
  void End();

 private:
  platform::FileSystem* fs_ = nullptr;
  platform::FileInfo counted_;  // the count's examination, valid from Begin to Finish
  int watch_ = -1;
  int fd_ = -1;  // for the examination after a wait
  uint64_t wait_until_ = 0;
  bool unchecked_ = false;  // no sole name can be told
  int failed_ = 0;          // the examination after the wait failed
};

// The one wait of a batch: waits once until the clock has passed every
// Waits() of `checks` and resumes each, as long as the run's waits stay
// within `*left` (nanoseconds, drawn from); otherwise gives each up.
void WaitForChangeTimes(platform::FileSystem& fs, SoleNameCheck* const* checks, size_t count, uint64_t* left);
