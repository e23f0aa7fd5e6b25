#include "ownership/sole_name.h"

#include <utility>

#include "platform/interrupted.h"

namespace {

constexpr uint64_t kSecond = 1000000000u;

// A status changed before this, on a clock read at `clock`, is old: any
// change after the read is stamped later than that, whatever the file
// system's resolution (a whole second at worst) and whichever of the
// system's clocks stamps it.
uint64_t OldBefore(uint64_t clock) { return clock < 2 * kSecond ? 0 : (clock / kSecond - 1) * kSecond; }

}  // namespace

SoleNameCheck& SoleNameCheck::operator=(SoleNameCheck&& other) noexcept {
  if (this != &other) {
    End();
    fs_ = other.fs_;
    counted_ = other.counted_;
    watch_ = other.watch_;
    other.watch_ = -1;
  }
  return *this;
}

void SoleNameCheck::End() {
  if (watch_ >= 0 && fs_) fs_->Unwatch(watch_);
  watch_ = -1;
}

int SoleNameCheck::Begin(platform::FileSystem& fs, int fd, const platform::FileInfo& info, uint64_t clock) {
  End();
  fs_ = &fs;
  counted_ = info;
  if (info.Links > 1 || info.Changed < OldBefore(clock)) return 0;
  // Changed lately: its stamps alone may not tell a link and an unlink
  // apart from nothing. The count is read again once a watch would see
  // either.
  int err = platform::RepeatIfInterruptedError([&] { return fs.WatchLinks(fd, &watch_); });
  if (err != 0) {
    watch_ = -1;
    return err;
  }
  return platform::RepeatIfInterruptedError([&] { return fs.Fstat(fd, &counted_); });
}

int SoleNameCheck::Finish(int at, const std::string& name, bool* sole) {
  *sole = false;
  if (counted_.Links > 1) {
    End();
    return 0;
  }
  platform::FileInfo named;
  int err = platform::RepeatIfInterruptedError([&] { return fs_->StatAt(at, name, &named); });
  bool changed = false;
  if (err == 0 && watch_ >= 0) {
    err = platform::RepeatIfInterruptedError([&] { return fs_->LinksChanged(watch_, &changed); });
  }
  End();
  if (err != 0) return err;
  *sole = !changed && platform::SameObject(named, counted_) && named.Links == 1 && named.Changed == counted_.Changed;
  return 0;
}
