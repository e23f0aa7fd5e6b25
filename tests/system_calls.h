// What a test shows of a system call that failed: its error number and the
// number's symbolic name, read from errno the moment the call returns.
//
//   ASSERT_TRUE(Succeeds(lstat(path.c_str(), &st))) << path;
//
// fails with "answered -1: errno 40 (ELOOP)" where ASSERT_EQ(lstat(...), 0)
// would only say -1: by the time an assertion builds its message, errno may
// tell of something else.
#pragma once

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

// The symbolic name of an error number, "?" for one not listed. A plain
// switch, so that a forked child may call it before exec.
inline const char* ErrnoName(int err) {
  switch (err) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EIO: return "EIO";
    case ENXIO: return "ENXIO";
    case E2BIG: return "E2BIG";
    case ENOEXEC: return "ENOEXEC";
    case EBADF: return "EBADF";
    case ECHILD: return "ECHILD";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENODEV: return "ENODEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case ENFILE: return "ENFILE";
    case EMFILE: return "EMFILE";
    case ENOTTY: return "ENOTTY";
    case ETXTBSY: return "ETXTBSY";
    case EFBIG: return "EFBIG";
    case ENOSPC: return "ENOSPC";
    case ESPIPE: return "ESPIPE";
    case EROFS: return "EROFS";
    case EMLINK: return "EMLINK";
    case EPIPE: return "EPIPE";
    case ERANGE: return "ERANGE";
    case EDEADLK: return "EDEADLK";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case ENOSYS: return "ENOSYS";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ELOOP: return "ELOOP";
    case EOVERFLOW: return "EOVERFLOW";
    case ENOTSUP: return "ENOTSUP";
    case ESTALE: return "ESTALE";
    default: return "?";
  }
}

// "errno 40 (ELOOP)"; "no error" for 0.
inline std::string ErrnoText(int err) {
  if (err == 0) return "no error";
  return "errno " + std::to_string(err) + " (" + ErrnoName(err) + ")";
}

// For a call that answers -1 (or another negative number) with errno set
// when it fails, and 0 or more, such as a descriptor, when it works.
inline ::testing::AssertionResult Succeeds(long answer) {
  const int err = errno;
  if (answer >= 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered " << answer << ": " << ErrnoText(err);
}
inline ::testing::AssertionResult Succeeds(int answer) { return Succeeds(static_cast<long>(answer)); }

// For a call that answers a null pointer with errno set when it fails.
inline ::testing::AssertionResult Succeeds(const void* answer) {
  const int err = errno;
  if (answer != nullptr) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered a null pointer: " << ErrnoText(err);
}

// For the tests' own helpers that tell whether their call worked and leave
// errno as the call set it.
inline ::testing::AssertionResult CallWorked(bool worked, const std::string& what) {
  const int err = errno;
  if (worked) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what << ": " << ErrnoText(err);
}
