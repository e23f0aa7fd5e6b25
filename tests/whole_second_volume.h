// The system's file system as a volume whose status change times are whole
// seconds and whose link watch never reports, for tests: what HFS+ with an
// unordered watch leaves the sole-name check, made here on any Linux file
// system. Its seconds are `second_ns` nanoseconds of the machine's clock, so
// that a test can make thousands of runs; every time it answers (the clock,
// the change times, a sleep) is on that scale, so the check sees one
// consistent clock. The machine stamps changes with a clock that lags by up
// to a tick, which must be shorter than one of these seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

class WholeSecondVolume : public platform::FileSystem {
 public:
  WholeSecondVolume(platform::FileSystem& system, uint64_t second_ns)
      : fs_(system), scale_(kSecond / second_ns), origin_(system.Now()) {}

  size_t PathMax() const override { return fs_.PathMax(); }
  size_t MaxLinks() const override { return fs_.MaxLinks(); }
  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    return fs_.OpenDirectory(at, name, nofollow, fd);
  }
  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    return Cut(fs_.OpenEntry(at, name, fd, info), info);
  }
  int Fstat(int fd, platform::FileInfo* info) override { return Cut(fs_.Fstat(fd, info), info); }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    return Cut(fs_.StatAt(at, name, info), info);
  }
  int ReadLink(int fd, int at, const std::string& name, std::string* target) override {
    return fs_.ReadLink(fd, at, name, target);
  }
  int OnDescriptorFileSystem(int fd, bool* answer) override { return fs_.OnDescriptorFileSystem(fd, answer); }
  int AccessList(int fd, std::vector<platform::AccessEntry>* entries) override { return fs_.AccessList(fd, entries); }
  int EnforcesOwnership(int fd, bool* answer) override { return fs_.EnforcesOwnership(fd, answer); }
  bool EntriesGrantTheirRemoval() const override { return fs_.EntriesGrantTheirRemoval(); }
  int MkdirAt(int at, const std::string& name, uint32_t mode) override { return fs_.MkdirAt(at, name, mode); }
  void Creator(uint32_t* uid, uint32_t* mask) override { fs_.Creator(uid, mask); }
  int IsEmptyDirectory(int fd, bool* empty) override { return fs_.IsEmptyDirectory(fd, empty); }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override { return fs_.ChownFd(fd, uid, gid); }
  int Settle(int dir) override { return fs_.Settle(dir); }
  uint64_t Now() override { return Scaled(fs_.Now()); }
  int ChangeTimeGranularity(int, uint64_t* ns) override {
    *ns = kSecond;
    return 0;
  }
  // A watch that never reports orders nothing.
  bool LinkWatchOrdered() const override { return false; }
  void Sleep(uint64_t ns) override { fs_.Sleep(ns / scale_); }
  int DirectoryNames(int fd, uint64_t* names) override { return fs_.DirectoryNames(fd, names); }
  int WatchLinks(int fd, int* watch) override { return fs_.WatchLinks(fd, watch); }
  int LinksChanged(int, bool* changed) override {
    *changed = false;
    return 0;
  }
  void Unwatch(int watch) override { fs_.Unwatch(watch); }
  int OpenStream(int fd, std::unique_ptr<platform::DirStream>* stream, PathOp* failed_op) override {
    return fs_.OpenStream(fd, stream, failed_op);
  }
  void Close(int fd) override { fs_.Close(fd); }
  void CloseAll(int* fds, size_t n) override { fs_.CloseAll(fds, n); }
  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found, uint32_t* uid) override {
    return fs_.GetPwnam(name, buffer, size, found, uid);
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

  platform::FileSystem& fs_;
  const uint64_t scale_;
  const uint64_t origin_;
};
