// A descriptor of the ownership work that closes itself, so that no path out
// of a step can leave one open or close one twice.
#pragma once

#include <cerrno>

#include "platform/fs.h"

// Whether an answer says the process or the system has no descriptor left.
inline bool NoDescriptorLeft(int err) { return err == EMFILE || err == ENFILE; }

// kAtCwd and -1 are never closed.
class OpenFd {
 public:
  OpenFd() = default;
  OpenFd(platform::FileSystem& fs, int fd) : fs_(&fs), fd_(fd) {}
  ~OpenFd() { Reset(); }
  OpenFd(OpenFd&& other) noexcept : fs_(other.fs_), fd_(other.fd_) { other.fd_ = -1; }
  OpenFd& operator=(OpenFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fs_ = other.fs_;
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;

  int Get() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it: the caller closes it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0 && fs_) fs_->Close(fd_);
    fd_ = -1;
  }

 private:
  platform::FileSystem* fs_ = nullptr;
  int fd_ = -1;
};
