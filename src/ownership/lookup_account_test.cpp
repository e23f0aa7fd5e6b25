/*
 * Runs the account lookup, and code that depends on it, against a fake file system instead of the
 * system's account database. A test fills `accounts`, or forces error numbers through
 * `pwnam_answer` or `failures`, then compares the id or the exact failure text. The fake logs each
 * lookup with its name and buffer size, which is how the tests see retries and show that a refused
 * account leads to no further work.
 */
#include "ownership/lookup_account.h"

#include <gtest/gtest.h>

#include "ownership/ensure_dir_writable.h"
#include "ownership/hand_over.h"
#include "failure_text.h"
#include "fake_fs.h"

TEST(LookupAccount, FoundUnknownAndUnusable) {
  const struct {
    const char* name;
    bool ok;
    int64_t uid;
    const char* text;
  } cases[] = {
      {"bob", true, 501, ""},
      {"root", true, 0, ""},
      {"high", true, 4294967294, ""},
      {"nosuch", false, 0, "user: unknown user nosuch"},
      // chown(2) reads this id as "leave the owner as it is".
      {"allones", false, 0, "user: account allones has user id 4294967295, which an owner change reads as no change"},
  };
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  fs.accounts["root"] = 0;
  // The highest id accepted, one below all ones. It does not fit a signed 32-bit integer, hence
  // the int64_t result.
  fs.accounts["high"] = 4294967294u;
  fs.accounts["allones"] = 4294967295u;
  for (const auto& c : cases) {
    Fallible<int64_t> r = lookupAccount(fs, c.name);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.uid) << c.name;
    } else {
      EXPECT_TRUE(r.failure().AsMessage()) << c.name;
      EXPECT_EQ(FailureText(r.failure()), c.text);
    }
  }
}

TEST(LookupAccount, AllOnesAccountChangesNoOwner) {
  FakeFileSystem fs;
  fs.accounts["allones"] = 4294967295u;
  fs.AddDir("/t", 7);
  fs.AddFile("/t/f", 7);
  for (bool recursive : {false, true}) {
    fs.log.clear();
    MaybeFailure s = GrantWriteAccess(fs, "/t", "allones", recursive);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AsMessage());
    EXPECT_EQ(FailureText(*s),
              "user allones not found. user: account allones has user id 4294967295, which an owner change "
              "reads as no change");
    // The lookup is the only call logged, so the grant is refused before it touches the tree,
    // recursive or not.
    EXPECT_EQ(fs.log, (std::vector<std::string>{"getpwnam_r allones 1024"})) << recursive;
  }
  fs.log.clear();
  MaybeFailure made = ensureDirWritable(fs, "/t/new", "allones");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->AsMessage());
  // Only owner changes are ruled out here, not other calls; the owners set up above must stand.
  EXPECT_EQ(fs.Calls("chown"), std::vector<std::string>{});
  EXPECT_EQ(fs.Owner("/t"), 7u);
  EXPECT_EQ(fs.Owner("/t/f"), 7u);
  EXPECT_EQ(fs.Owner("/t/new"), 0u);
}

TEST(LookupAccount, BufferDoublesWhileTooSmall) {
  FakeFileSystem fs;
  fs.accounts["bob"] = 501;
  // 1024, 2048 and 4096 are refused and 8192 is the first size to pass, hence four calls.
  fs.pwnam_answer = [](size_t size) { return size < 8192 ? ERANGE : 0; };
  Fallible<int64_t> bob = lookupAccount(fs, "bob");
  ASSERT_TRUE(bob.ok());
  EXPECT_EQ(*bob, 501);
  EXPECT_EQ(fs.log, (std::vector<std::string>{"getpwnam_r bob 1024", "getpwnam_r bob 2048",
                                              "getpwnam_r bob 4096", "getpwnam_r bob 8192"}));
}

TEST(LookupAccount, BufferBound) {
  FakeFileSystem fs;
  // No size ever suffices, so only the bound can end the doubling.
  fs.pwnam_answer = [](size_t) { return ERANGE; };
  Fallible<int64_t> r = lookupAccount(fs, "bob");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(FailureText(r.failure()), "user: lookup username bob: internal buffer exceeds 1048576 bytes");
  ASSERT_FALSE(fs.log.empty());
  EXPECT_EQ(fs.log.back(), "getpwnam_r bob 1048576");
  // From 2^10 to 2^20, both included: the bound itself is still tried.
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
    fs.failures["getpwnam_r bob 1024"] = {c.err};
    Fallible<int64_t> r = lookupAccount(fs, "bob");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(FailureText(r.failure()), c.text);
    // One call, even for EINTR: only ERANGE leads to another attempt.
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
  EXPECT_EQ(FailureText(*none), "user nosuch not found. user: unknown user nosuch");
  ASSERT_TRUE(none->AsMessage());
  // The cause stays reachable as a failure of its own, not just as text within the outer message.
  ASSERT_TRUE(none->AsMessage()->Wrapped);
  EXPECT_EQ(FailureText(*none->AsMessage()->Wrapped), "user: unknown user nosuch");

  // An empty name is looked up like any other, and leaves a gap in both parts of the text.
  auto [empty_uid, empty] = getUidByLogin(fs, "");
  EXPECT_EQ(empty_uid, -1);
  ASSERT_TRUE(empty);
  EXPECT_EQ(FailureText(*empty), "user  not found. user: unknown user ");

  // The key is the call as logged, size included, so the lookup of bob that succeeded above now
  // fails.
  fs.failures["getpwnam_r bob 1024"] = {EIO};
  auto [io_uid, io] = getUidByLogin(fs, "bob");
  EXPECT_EQ(io_uid, -1);
  ASSERT_TRUE(io);
  EXPECT_EQ(FailureText(*io), "user bob not found. user: lookup username bob: input/output error");
}
