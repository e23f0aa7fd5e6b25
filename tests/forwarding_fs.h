// The system's file system with one answer changed: hard links are reported
// unprotected, so that the ownership walk examines and changes every entry
// through its own descriptor even on a machine whose fs.protected_hardlinks
// would let it go by name. Every other call is the system's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/fs.h"

// Passes each call it overrides to the file system it wraps, arguments unchanged, and returns that
// object's result as it is, with the out-parameters filled by it. The reference is the only state,
// so nothing is cached or checked on the way. A virtual method with a default body that is not
// overridden here runs the base class's body and never reaches real_, so adding one to the
// interface means deciding whether to forward it.
class ForwardingFileSystem : public platform::FileSystem {
 public:
  explicit ForwardingFileSystem(platform::FileSystem& real) : real_(real) {}

  size_t PathMax() const override { return real_.PathMax(); }
  size_t MaxLinks() const override { return real_.MaxLinks(); }

  // Descriptors go in and out untranslated: the number in fd is the one real_ gave, and no record
  // of it is kept here.
  int OpenDirectory(int at, const std::string& name, bool nofollow, int* fd) override {
    return real_.OpenDirectory(at, name, nofollow, fd);
  }
  int OpenEntry(int at, const std::string& name, int* fd, platform::FileInfo* info) override {
    return real_.OpenEntry(at, name, fd, info);
  }
  int Fstat(int fd, platform::FileInfo* info) override { return real_.Fstat(fd, info); }
  int StatAt(int at, const std::string& name, platform::FileInfo* info) override {
    return real_.StatAt(at, name, info);
  }
  int ReadLink(int fd, int at, const std::string& name, std::string* target) override {
    return real_.ReadLink(fd, at, name, target);
  }
  int IsMagicLink(int fd, bool* magic) override { return real_.IsMagicLink(fd, magic); }
  int MkdirAt(int at, const std::string& name, uint32_t mode) override { return real_.MkdirAt(at, name, mode); }
  void Creator(uint32_t* uid, uint32_t* mask) override { real_.Creator(uid, mask); }
  int IsEmptyDirectory(int fd, bool* empty) override { return real_.IsEmptyDirectory(fd, empty); }
  int ChownFd(int fd, uint32_t uid, uint32_t gid) override { return real_.ChownFd(fd, uid, gid); }
  int Settle(int dir) override { return real_.Settle(dir); }
  uint64_t Now() override { return real_.Now(); }
  // The watch number is real_'s own, which is why LinksChanged and Unwatch must hand it back to
  // the same object.
  int WatchLinks(int fd, int* watch) override { return real_.WatchLinks(fd, watch); }
  int LinksChanged(int watch, bool* changed) override { return real_.LinksChanged(watch, changed); }
  void Unwatch(int watch) override { real_.Unwatch(watch); }
  // The stream is the one real_ makes, so reading from it bypasses this class.
  int OpenStream(int fd, std::unique_ptr<platform::DirStream>* stream, PathOp* failed_op) override {
    return real_.OpenStream(fd, stream, failed_op);
  }
  void Close(int fd) override { real_.Close(fd); }
  int GetPwnam(const std::string& name, char* buffer, size_t size, bool* found, uint32_t* uid) override {
    return real_.GetPwnam(name, buffer, size, found, uid);
  }

 private:
  // Borrowed, not owned: the wrapped object has to outlive this one.
  platform::FileSystem& real_;
};
