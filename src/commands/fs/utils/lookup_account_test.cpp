/*
 * Checks the account lookup and its wrapper getUidByLogin against FakeFileSystem. A test fills the
 * fake's accounts, then scripts trouble either through pwnam_answer, which decides by buffer size,
 * or through failures, keyed by the text of a call. Results are compared as a uid or as the full
 * failure text, and fs.log shows how many calls were made and with what buffer size.
 */
#include "commands/fs/utils/lookup_account.h"

#include <gtest/gtest.h>

#include "commands/fs/utils/access_unix.h"
#include "platform/fake_fs.h"

TEST(LookupAccount, FoundAndUnknown) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  // The largest 32-bit id has to stay positive: narrowed to a signed 32-bit value it would read as
  // -1, which getUidByLogin answers on failure.
  fs.accounts["big"] = 4294967295u;
  Fallible<int64_t> bob = lookupAccount(fs, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(*bob, 501);
  Fallible<int64_t> big = lookupAccount(fs, "big");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(*big, 4294967295);

  Fallible<int64_t> none = lookupAccount(fs, "nosuch");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.failure().AsMessage());
  EXPECT_EQ(none.failure().Text(), "user: unknown user nosuch");
}

TEST(LookupAccount, BufferDoublesWhileTooSmall) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.pwnam_answer = [](size_t size) { return size < 8192 ? ERANGE : 0; };
  Fallible<int64_t> bob = lookupAccount(fs, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(*bob, 501);
  EXPECT_EQ(fs.log, (std::vector<std::string>{"getpwnam_r bob 1024", "getpwnam_r bob 2048",
                                              "getpwnam_r bob 4096", "getpwnam_r bob 8192"}));
}

TEST(LookupAccount, BufferBound) {
  FakeFileSystem fs;
  // No size is ever enough, so only the lookup's own bound ends the doubling. From 2^10 to 2^20
  // bytes, both included, makes 11 calls.
  fs.pwnam_answer = [](size_t) { return ERANGE; };
  Fallible<int64_t> r = lookupAccount(fs, "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().Text(), "user: lookup username bob: internal buffer exceeds 1048576 bytes");
  ASSERT_FALSE(fs.log.empty());
  EXPECT_EQ(fs.log.back(), "getpwnam_r bob 1048576");
  EXPECT_EQ(fs.log.size(), 11u);  // 1024 up to 1048576
}

TEST(LookupAccount, DatabaseErrorsAreNotRetried) {
  const struct {
    int err;
    const char* text;
  } cases[] = {
      {EIO, "user: lookup username bob: input/output error"},
      {EINTR, "user: lookup username bob: interrupted system call"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.accounts["bob"] = 501;
    // The account exists, so only the scripted error can fail the lookup. EINTR too is reported
    // after one call, unlike in the calls that go through retryOnEintr.
    fs.failures["getpwnam_r bob 1024"] = {c.err};
    Fallible<int64_t> r = lookupAccount(fs, "bob");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().Text(), c.text);
    EXPECT_EQ(fs.log.size(), 1u);
  }
}

TEST(GetUidByLogin, WrapsEveryLookupFailure) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  auto [uid, failure] = getUidByLogin(fs, "bob");
  EXPECT_EQ(uid, 501);
  EXPECT_FALSE(failure);

  auto [none_uid, none] = getUidByLogin(fs, "nosuch");
  EXPECT_EQ(none_uid, -1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text(), "user nosuch not found. user: unknown user nosuch");
  ASSERT_TRUE(none->AsMessage());
  ASSERT_TRUE(none->AsMessage()->Wrapped);
  EXPECT_EQ(none->AsMessage()->Wrapped->Text(), "user: unknown user nosuch");

  // An empty name is looked up like any other, hence the two adjacent spaces and the trailing one
  // in the text.
  auto [empty_uid, empty] = getUidByLogin(fs, "");
  EXPECT_EQ(empty_uid, -1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Text(), "user  not found. user: unknown user ");

  fs.failures["getpwnam_r bob 1024"] = {EIO};
  auto [io_uid, io] = getUidByLogin(fs, "bob");
  EXPECT_EQ(io_uid, -1);
  ASSERT_TRUE(io);
  EXPECT_EQ(io->Text(), "user bob not found. user: lookup username bob: input/output error");
}
