/*
 * Makes path, errno, plain and wrapped failures and compares each whole text, so separators, the
 * lowered first letter and the order of wrapping are all checked exactly.
 */
#include "failure_text.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace {

TEST(FailureText, MessageTexts) {
  EXPECT_EQ(FailureText(Failure::Path(PathOp::Mkdir, "/a/b", EACCES)), "mkdir /a/b: permission denied");
  EXPECT_EQ(FailureText(Failure::Path(PathOp::Readdir, "/p", EIO)), "readdir /p: input/output error");
  EXPECT_EQ(FailureText(Failure::Errno(ENOENT)), "no such file or directory");
  EXPECT_EQ(FailureText(Failure::Errno(ENOTDIR)), "not a directory");
  // 99999 is expected to have no system description, which takes the fallback that shows the
  // number.
  EXPECT_EQ(FailureText(Failure::Errno(99999)), "errno 99999");
  EXPECT_EQ(FailureText(Failure::Message("plain")), "plain");

  // The prefix ends in its own ": " because wrapping joins the two texts with nothing between.
  Failure wrapped = Failure::Wrap("can't create dir /a/f: ", Failure::Path(PathOp::Mkdir, "/a/f", ENOTDIR));
  EXPECT_EQ(FailureText(wrapped), "can't create dir /a/f: mkdir /a/f: not a directory");
  const MessageFailure* m = wrapped.AsMessage();
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->Wrapped, nullptr);
  ASSERT_NE(m->Wrapped->AsPath(), nullptr);
  EXPECT_EQ(m->Wrapped->AsPath()->Path, "/a/f");
}

// The text is made when shown, so every level of wrapping must reach it.
TEST(FailureText, WrappedTwiceReadsOutsideIn) {
  Failure inner = Failure::Wrap("user: lookup username bob: ", Failure::Errno(EIO));
  Failure outer = Failure::Wrap("user bob not found. ", inner);
  EXPECT_EQ(FailureText(outer), "user bob not found. user: lookup username bob: input/output error");
  ASSERT_NE(outer.AsMessage(), nullptr);
  // Message holds the outer prefix alone, without the inner failure's text.
  EXPECT_EQ(outer.AsMessage()->Message, "user bob not found. ");
  // Empty messages at both levels add nothing, not even a separator.
  EXPECT_EQ(FailureText(Failure::Wrap("", Failure::Message(""))), "");
}

}  // namespace
