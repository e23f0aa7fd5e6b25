#include "ownership/sole_name.h"

#include <utility>


namespace {

constexpr uint64_t kSecond = 1000000000u;

// A status changed before this, on a clock read at `clock`, is old: any
// change after the read is stamped later than that, whatever the file
// system's resolution (a whole second at worst) and whichever of the
// system's clocks stamps it.
uint64_t OldBefore(uint64_t clock) { return clock < 2 * kSecond ? 0 : (clock / kSecond - 1) * kSecond; }

// The first clock at which a change stamped `changed` is old by OldBefore.
uint64_t OldFrom(uint64_t changed) { return (changed / kSecond + 2) * kSecond; }

}  // namespace

SoleNameCheck& SoleNameCheck::operator=(SoleNameCheck&& other) noexcept {
  if (this != &other) {
    End();
    fs_ = other.fs_;
    counted_ = other.counted_;
    watch_ = other.watch_;
    fd_ = other.fd_;
    wait_until_ = other.wait_until_;
    unchecked_ = other.unchecked_;
    failed_ = other.failed_;
    other.watch_ = -1;
  }
  return *this;
}

void SoleNameCheck::End() {
  if (watch_ >= 0 && fs_) fs_->Unwatch(watch_);
  watch_ = -1;
}

int DirectoryVolume::Of(platform::FileSystem& fs, int fd, const platform::FileInfo& file,
                        platform::VolumeFacts* facts) {
  if (!known_ || dev_ != file.Dev) {
    if (int err = fs.Volume(fd, &facts_)) {
      known_ = false;
      return err;
    }
    known_ = true;
    dev_ = file.Dev;
  }
  *facts = facts_;
  return 0;
}

int SoleNameCheck::Begin(platform::FileSystem& fs, int fd, const platform::FileInfo& info, uint64_t clock,
                         DirectoryVolume* volume) {
  End();
  fs_ = &fs;
  counted_ = info;
  fd_ = fd;
  wait_until_ = 0;
  unchecked_ = false;
  failed_ = 0;
  if (info.Links > 1 || info.Changed < OldBefore(clock)) return 0;
  const platform::SystemConstants system = fs.constants();
  if (!LinkWatchOrdered(system)) {
    // The watch may miss a link and an unlink that both end before the
    // check does, and a coarse change time may not show them: the file is
    // checked once its change counts as old.
    platform::VolumeFacts facts;
    int err = volume->Of(fs, fd, info, &facts);
    if (err != 0) return err;
    if (!ChangeTimesShowEachCall(ChangeTimeGranularity(system, facts))) {
      wait_until_ = OldFrom(info.Changed);
      return 0;
    }
  }
  // Changed lately: its stamps alone may not tell a link and an unlink
  // apart from nothing. The count is read again once a watch would see
  // either.
  int err = fs.WatchLinks(fd, &watch_);
  if (err != 0) {
    watch_ = -1;
    return err;
  }
  return fs.Fstat(fd, &counted_);
}

void SoleNameCheck::Resume(uint64_t clock, bool gave_up) {
  wait_until_ = 0;
  unchecked_ = gave_up;
  if (gave_up) return;
  failed_ = fs_->Fstat(fd_, &counted_);
  unchecked_ = failed_ == 0 && counted_.Changed >= OldBefore(clock);
}

int SoleNameCheck::Finish(int at, const std::string& name, bool* sole) {
  *sole = false;
  if (failed_ != 0) {
    End();
    return failed_;
  }
  // A check that still waits was never resumed: nothing tells its count.
  if (counted_.Links > 1 || unchecked_ || wait_until_ != 0) {
    End();
    return 0;
  }
  platform::FileInfo named;
  int err = fs_->StatAt(at, name, &named);
  bool changed = false;
  if (err == 0 && watch_ >= 0) {
    err = fs_->LinksChanged(watch_, &changed);
  }
  End();
  if (err != 0) return err;
  *sole = !changed && platform::SameObject(named, counted_) && named.Links == 1 && named.Changed == counted_.Changed;
  return 0;
}

void WaitForChangeTimes(platform::FileSystem& fs, SoleNameCheck* const* checks, size_t count, uint64_t* left) {
  uint64_t until = 0;
  for (size_t i = 0; i < count; ++i) {
    if (checks[i]->Waits() > until) until = checks[i]->Waits();
  }
  if (until == 0) return;
  uint64_t now = fs.Now();
  // A wait longer than what is left is not begun.
  const bool begun = now >= until || until - now <= *left;
  while (begun && now < until && *left > 0) {
    // Each sleep is charged at least what it asked for, so the waits stay
    // within the bound whatever the clock does.
    const uint64_t asked = until - now < *left ? until - now : *left;
    fs.Sleep(asked);
    const uint64_t later = fs.Now();
    const uint64_t spent = later > now && later - now > asked ? later - now : asked;
    *left = spent < *left ? *left - spent : 0;
    now = later;
  }
  const bool gave_up = now < until;
  for (size_t i = 0; i < count; ++i) {
    if (checks[i]->Waits() != 0) checks[i]->Resume(now, gave_up);
  }
}
