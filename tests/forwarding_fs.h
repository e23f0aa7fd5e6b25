// A file system that hands every operation to another: the base of the
// tests' volumes that change a few answers of the system's own and leave
// the rest as they are (whole_second_volume.h, stepped_volume.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"

class ForwardingFileSystem : public platform::FileSystem {
 public:
  explicit ForwardingFileSystem(platform::FileSystem& fs) : fs_(fs) {}

  size_t PathMax() const override { return fs_.PathMax(); }
  size_t MaxLinks() const override { return fs_.MaxLinks(); }
  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    return fs_.OpenDirectory(at, name, nofollow, fd);
  }
  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    return fs_.OpenEntry(at, name, fd, info);
  }
  int Fstat(int fd, platform::FileInfo* info) override { return fs_.Fstat(fd, info); }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    return fs_.StatAt(at, name, info);
  }
  int ReadLink(int fd, int at, const std::string& name, std::string* target) override {
    return fs_.ReadLink(fd, at, name, target);
  }
  int OnDescriptorFileSystem(int fd, bool* answer) override { return fs_.OnDescriptorFileSystem(fd, answer); }
  int EnforcesOwnership(int fd, bool* answer) override { return fs_.EnforcesOwnership(fd, answer); }
  bool EntriesGrantTheirRemoval() const override { return fs_.EntriesGrantTheirRemoval(); }
  int AccessList(int fd, std::vector<platform::AccessEntry>* entries) override { return fs_.AccessList(fd, entries); }
  int MkdirAt(int at, const std::string& name, uint32_t mode) override { return fs_.MkdirAt(at, name, mode); }
  void Creator(uint32_t* uid, uint32_t* mask) override { fs_.Creator(uid, mask); }
  int IsEmptyDirectory(int fd, bool* empty) override { return fs_.IsEmptyDirectory(fd, empty); }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override { return fs_.ChownFd(fd, uid, gid); }
  int Settle(int dir) override { return fs_.Settle(dir); }
  uint64_t Now() override { return fs_.Now(); }
  int ChangeTimeGranularity(int fd, uint64_t* ns) override { return fs_.ChangeTimeGranularity(fd, ns); }
  bool LinkWatchOrdered() const override { return fs_.LinkWatchOrdered(); }
  void Sleep(uint64_t ns) override { fs_.Sleep(ns); }
  int DirectoryNames(int fd, uint64_t* names) override { return fs_.DirectoryNames(fd, names); }
  int WatchLinks(int fd, int* watch) override { return fs_.WatchLinks(fd, watch); }
  int LinksChanged(int watch, bool* changed) override { return fs_.LinksChanged(watch, changed); }
  void Unwatch(int watch) override { fs_.Unwatch(watch); }
  int OpenStream(int fd, std::unique_ptr<platform::DirStream>* stream, PathOp* failed_op) override {
    return fs_.OpenStream(fd, stream, failed_op);
  }
  void Close(int fd) override { fs_.Close(fd); }
  void CloseAll(int* fds, size_t n) override { fs_.CloseAll(fds, n); }
  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found, uint32_t* uid) override {
    return fs_.GetPwnam(name, buffer, size, found, uid);
  }

 protected:
  platform::FileSystem& fs_;
};
