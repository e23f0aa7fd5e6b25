// The sole-name check against a file-system clock that stamps in whole
// seconds and runs up to a second behind the clock the check reads: a file
// changed in the second before the clock's is not old yet, and a name that
// an account links and unlinks again in that second must not pass.
#include "ownership/sole_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fake_fs.h"

namespace {

constexpr uint64_t kSecond = 1000000000u;

}  // namespace

TEST(SoleNameClock, AFileChangedInTheSecondBeforeTheClocksIsWatched) {
  const struct {
    const char* what;
    uint64_t stamped;  // the whole second the file system stamps its changes with
    uint64_t clock;    // what the check's clock reads
    bool cycled;       // the account links the name again and starts its unlink again after the settle
    bool sole;
  } cases[] = {
      {"changed long before, left alone", 5 * kSecond, 10 * kSecond + kSecond / 3, false, true},
      {"changed in the second before the clock's, left alone", 9 * kSecond, 10 * kSecond + kSecond / 3, false, true},
      {"changed in the second before the clock's, linked and unlinked within it", 9 * kSecond,
       10 * kSecond + kSecond / 3, true, false},
      {"changed in the clock's own second, linked and unlinked within it", 10 * kSecond,
       10 * kSecond + kSecond / 3, true, false},
  };
  for (const auto& c : cases) {
    FakeFileSystem fs;
    fs.coarse_times = true;
    fs.now = c.stamped;
    fs.AddDir("/o");
    fs.AddDir("/d", 501);
    if (c.cycled) {
      // Root's file, with a name the account cannot remove, and a second
      // name on its way out: the count reads one.
      fs.AddFile("/o/f");
      fs.AddHardLink("/d/f", "/o/f");
      fs.StartUnlink("/d/f");
    } else {
      fs.AddFile("/d/f");
      fs.AddHardLink("/d/g", "/d/f");  // stamps its change
      fs.Remove("/d/g");
    }
    int dir = -1, fd = -1;
    platform::FileInfo info;
    ASSERT_EQ(fs.OpenDirectory(platform::kAtCwd, "/d", true, &dir), 0) << c.what;
    fs.now = c.clock;
    const uint64_t clock = fs.Now();
    fs.now = c.stamped;  // the file system's clock, behind the one read
    ASSERT_EQ(fs.OpenEntry(dir, "f", &fd, &info), 0) << c.what;
    ASSERT_EQ(info.Links, 1u) << c.what;
    SoleNameCheck check;
    DirectoryVolume volume;
    ASSERT_EQ(check.Begin(fs, fd, info, clock, &volume), 0) << c.what;
    ASSERT_EQ(fs.Settle(dir), 0) << c.what;
    if (c.cycled) {
      fs.AddHardLink("/d/f", "/o/f");
      fs.StartUnlink("/d/f");
    }
    bool sole = !c.sole;
    ASSERT_EQ(check.Finish(dir, "f", &sole), 0) << c.what;
    EXPECT_EQ(sole, c.sole) << c.what;
    fs.Close(fd);
    fs.Close(dir);
  }
}
