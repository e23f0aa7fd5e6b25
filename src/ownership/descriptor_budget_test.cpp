#include "ownership/descriptor_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_fs.h"
#include "ownership/list_entry_names.h"

using Log = std::vector<std::string>;
using Level = std::optional<size_t>;

namespace {

// /t, /t/a, /t/a/a, ...: `depth` directories below /t, entered one by one
// as the walk enters them.
class Chain {
 public:
  explicit Chain(size_t depth) {
    dirs_.push_back("/t");
    fs.AddDir("/t");
    for (size_t i = 0; i < depth; ++i) {
      dirs_.push_back(dirs_.back() + "/a");
      fs.AddDir(dirs_.back());
    }
  }

  // Opens the directory `level` deep, examined, and hands it to `budget`;
  // answers what the budget answers.
  Level Enter(DescriptorBudget& budget, size_t level) {
    platform::FileInfo info;
    EXPECT_EQ(fs.StatAt(platform::kAtCwd, dirs_[level], &info), 0);
    OpenFd dir;
    EXPECT_EQ(OpenExamined(fs, platform::kAtCwd, dirs_[level], info, true, &dir), 0);
    return budget.Hold(std::move(dir), info);
  }

  const std::string& Dir(size_t level) const { return dirs_[level]; }

  FakeFileSystem fs;

 private:
  std::vector<std::string> dirs_;
};

size_t Times(const Log& log, const std::string& call) {
  return static_cast<size_t>(std::count(log.begin(), log.end(), call));
}

}  // namespace

// Beyond the limit, Hold answers the shallowest held directory, and leaves
// it open: whatever waits for it is done through it before it is given up.
TEST(DescriptorBudget, HoldAnswersTheShallowestHeldBeyondTheLimit) {
  for (size_t limit : {1u, 2u, 3u}) {
    Chain chain(5);
    DescriptorBudget budget(chain.fs, limit);
    for (size_t level = 0; level <= 5; ++level) {
      const std::string what = "limit " + std::to_string(limit) + ", entering " + chain.Dir(level);
      const Level answered = chain.Enter(budget, level);
      if (level < limit) {
        EXPECT_FALSE(answered) << what;
        continue;
      }
      ASSERT_TRUE(answered) << what;
      EXPECT_EQ(*answered, level - limit) << what;
      EXPECT_GE(budget.Held(*answered), 0) << what;  // still open
      budget.GiveUp(*answered);
      EXPECT_EQ(budget.Held(*answered), -1) << what;
      EXPECT_EQ(Times(chain.fs.log, "close " + chain.Dir(*answered)), 1u) << what;
      EXPECT_EQ(chain.fs.open_now, static_cast<int>(limit)) << what;
    }
    EXPECT_EQ(budget.Deepest(), budget.Held(5));
  }
  // A limit of none holds one.
  Chain chain(1);
  DescriptorBudget budget(chain.fs, 0);
  EXPECT_FALSE(chain.Enter(budget, 0));
  const Level answered = chain.Enter(budget, 1);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 0u);
}

// A shortage answers the shallowest held directory but the `keep` deepest,
// closes nothing itself, and lowers the limit to one fewer than were held;
// with nothing to give up it answers none and the limit stays.
TEST(DescriptorBudget, AShortageAnswersTheShallowestAndLowersTheLimit) {
  Chain chain(5);
  DescriptorBudget budget(chain.fs, 16);
  for (size_t level = 0; level <= 2; ++level) EXPECT_FALSE(chain.Enter(budget, level));
  // Keeping all three, there is none to give up, and the limit stays.
  EXPECT_FALSE(budget.Shortage(3));
  EXPECT_FALSE(chain.Enter(budget, 3));

  Level answered = budget.Shortage();
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 0u);
  EXPECT_GE(budget.Held(0), 0);  // given up by the caller, not here
  budget.GiveUp(0);
  // Three held: the limit is three now, so a fourth is one too many.
  answered = chain.Enter(budget, 4);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 1u);
  budget.GiveUp(1);

  // Held: 2, 3, 4. Each shortage takes the shallowest but the deepest.
  for (size_t expected : {2u, 3u}) {
    answered = budget.Shortage();
    ASSERT_TRUE(answered) << expected;
    EXPECT_EQ(*answered, expected);
    budget.GiveUp(*answered);
  }
  EXPECT_FALSE(budget.Shortage());  // the deepest alone is left
  // A limit of one: the next directory gives up the one above it.
  answered = chain.Enter(budget, 5);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 4u);
  budget.GiveUp(4);
  // Keeping none, the deepest itself may go (its child is being listed).
  answered = budget.Shortage(0);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, 5u);
  budget.GiveUp(5);
  EXPECT_EQ(chain.fs.open_now, 0);
}

// Leaving a directory whose parent is open closes it; leaving one whose
// parent was given up hands its descriptor back for the parent to be
// reopened through its "..", which must lead to the directory examined on
// the way down.
TEST(DescriptorBudget, LeavingReopensAGivenUpParentThroughTheChild) {
  const struct Case {
    const char* what;
    bool moved;  // /t/a/a is moved elsewhere while /t/a is given up
    int answer;
  } cases[] = {
      {"in place", false, 0},
      {"moved away meanwhile", true, ENOENT},
  };
  for (const Case& c : cases) {
    Chain chain(3);
    chain.fs.AddDir("/u");
    DescriptorBudget budget(chain.fs, 2);
    for (size_t level = 0; level <= 3; ++level) {
      if (const Level answered = chain.Enter(budget, level)) budget.GiveUp(*answered);
    }
    // Held: /t/a/a and /t/a/a/a. Its parent open, the deepest is closed.
    OpenFd child = budget.LeaveDeepest();
    EXPECT_FALSE(child.IsOpen()) << c.what;
    EXPECT_EQ(Times(chain.fs.log, "close /t/a/a/a"), 1u) << c.what;
    EXPECT_EQ(budget.Deepest(), budget.Held(2)) << c.what;

    // Its parent given up: /t/a/a comes back open, for reopening /t/a.
    child = budget.LeaveDeepest();
    ASSERT_TRUE(child.IsOpen()) << c.what;
    EXPECT_EQ(Times(chain.fs.log, "close /t/a/a"), 0u) << c.what;
    EXPECT_EQ(budget.Held(1), -1) << c.what;
    if (c.moved) chain.fs.Move("/t/a/a", "/u/a");
    EXPECT_EQ(budget.Reopen(child.Get()), c.answer) << c.what;
    EXPECT_EQ(Times(chain.fs.log, "openat /t/a/a .. nofollow"), 1u) << c.what;
    if (c.answer == 0) {
      EXPECT_GE(budget.Held(1), 0) << c.what;
      EXPECT_EQ(budget.Deepest(), budget.Held(1)) << c.what;
    } else {
      EXPECT_EQ(budget.Held(1), -1) << c.what;
    }
    child.Reset();
    EXPECT_EQ(chain.fs.open_now, c.answer == 0 ? 1 : 0) << c.what;
  }
}
