// The system's file system as a volume whose status change times are whole
// seconds and whose link watch never reports, for tests: what HFS+ with an
// unordered watch leaves the sole-name check, made here on any Linux file
// system. Its seconds are `second_ns` nanoseconds of the machine's clock, so
// that a test can make thousands of runs; every time it answers (the clock,
// the change times, a sleep) is on that scale, so the check sees one
// consistent clock. The machine stamps changes with a clock that lags by up
// to a tick, which must be shorter than one of these seconds. To the rule
// book it is a Mac's HFS+ volume over the system's limits, keeping owners
// where the system's volume does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forwarding_fs.h"
#include "platform/fs.h"

class WholeSecondVolume : public ForwardingFileSystem {
 public:
  WholeSecondVolume(platform::FileSystem& system, uint64_t second_ns)
      : ForwardingFileSystem(system), scale_(kSecond / second_ns), origin_(system.Now()) {}

  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    return Cut(fs_.OpenEntry(at, name, fd, info), info);
  }
  int Fstat(int fd, platform::FileInfo* info) override { return Cut(fs_.Fstat(fd, info), info); }
  int StatusAndAccessList(int fd, platform::FileInfo* info, std::vector<platform::AccessEntry>* entries) override {
    return Cut(fs_.StatusAndAccessList(fd, info, entries), info);
  }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    return Cut(fs_.StatAt(at, name, info), info);
  }
  uint64_t Now() override { return Scaled(fs_.Now()); }
  void Sleep(uint64_t ns) override { fs_.Sleep(ns / scale_); }
  // A watch that never reports orders nothing: a Mac's, whose times here
  // are HFS+'s.
  platform::SystemConstants constants() const override { return ConstantsOf(platform::SystemKind::Macos); }
  int Volume(int fd, platform::VolumeFacts* facts) override { return MacVolume(fd, true, facts); }
  int LinksChanged(int, bool* changed) override {
    *changed = false;
    return 0;
  }

 private:
  static constexpr uint64_t kSecond = 1000000000u;
  // A million seconds after the epoch of this scale at the volume's making,
  // so that nothing made before then counts as lately changed by accident.
  static constexpr uint64_t kBase = 1000000u * kSecond;

  uint64_t Scaled(uint64_t t) const {
    if (t >= origin_) return kBase + (t - origin_) * scale_;
    if (origin_ - t >= kBase / scale_) return 0;
    return kBase - (origin_ - t) * scale_;
  }
  int Cut(int err, platform::FileInfo* info) const {
    if (err == 0) info->Changed = Scaled(info->Changed) / kSecond * kSecond;
    return err;
  }

  const uint64_t scale_;
  const uint64_t origin_;
};
