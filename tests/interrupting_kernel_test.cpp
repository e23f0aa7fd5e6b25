// What the interruption tests rest on: the kernel does answer EINTR, once
// per distinct call, and a call that is not made again is seen.
#ifdef __linux__

#include "interrupting_kernel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

namespace {

// Hands EINTR back instead of retrying, so the cases choose whether the call is repeated. The
// address of st is part of what identifies a call, so a loop must reach this function at the same
// stack depth for its retry to count as the same call.
int ExamineRoot() {
  struct stat st;
  return fstatat(AT_FDCWD, "/", &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

TEST(InterruptingKernel, AnswersEintrOnceToEachCall) {
  const struct {
    const char* what;
    std::function<int()> call;
    int answer;
    size_t interrupted;
    size_t not_repeated;
  } cases[] = {
      {"made once", ExamineRoot, EINTR, 1, 1},
      {"made again", [] {
         int err;
         while ((err = ExamineRoot()) == EINTR) {
         }
         return err;
       },
       0, 1, 0},
      {"two calls, each made again",
       [] {
         int err;
         while ((err = ExamineRoot()) == EINTR) {
         }
         struct stat st;
         while (fstat(0, &st) != 0 && errno == EINTR) {
         }
         return err;
       },
       0, 2, 0},
      {"no file-system call", [] { return getpid() > 0 ? 0 : 1; }, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const Interrupted run = RunInterrupted(c.call);
    if (!run.setup_error.empty() && geteuid() == 0) FAIL() << "the kernel takes no filter: " << run.setup_error;
    if (!run.setup_error.empty()) GTEST_SKIP() << "the kernel takes no filter here: " << run.setup_error;
    EXPECT_EQ(run.answer, c.answer) << c.what;
    EXPECT_EQ(run.interrupted, c.interrupted) << c.what;
    EXPECT_EQ(run.not_repeated.size(), c.not_repeated) << c.what;
  }
}

}  // namespace

#endif
