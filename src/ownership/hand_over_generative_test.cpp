// The ownership change over random hostile trees, with the account moving
// entries between the tool's calls: the promise of hostile_tree_gen.h checked
// for a fixed set of seeds, each expanded into the bytes the fuzz target
// would read.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "hostile_tree_gen.h"

namespace {

constexpr uint64_t kSeeds = 10000;

std::vector<uint8_t> BytesOf(uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(1024);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

}  // namespace

TEST(GrantWriteAccessGenerative, HostileTreesNeverHandOverWhatIsOutside) {
  size_t broken = 0, succeeded = 0, with_moves = 0, kinds = 0, opened = 0, unordered = 0, linked = 0;
  size_t enforced = 0, root_alone = 0, after_entries = 0, given_mid_batch = 0, moved_in_given = 0, early = 0;
  size_t mounts = 0;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<uint8_t> bytes = BytesOf(seed);
    hostile_tree::Case c(bytes.data(), bytes.size());
    const std::string problem = c.Check();
    if (!problem.empty() && ++broken <= 3) ADD_FAILURE() << "seed " << seed << ":\n" << problem;
    succeeded += c.Succeeded();
    with_moves += c.MovesMade() > 0;
    kinds += c.ReportKinds();
    opened += c.OpensSpecialFiles();
    unordered += !c.WatchOrdered();
    linked += c.HoldsLinkedDirectory();
    enforced += c.EnforcesOwnership();
    root_alone += c.RootAloneDirectories() > 0;
    after_entries += c.ChangedAfterEntries() > 0;
    given_mid_batch += c.GivenAwayMidBatch();
    moved_in_given += c.GivenAwayMidBatch() && c.MovedInGivenAway();
    early += c.VisitedEarly();
    mounts += c.HoldsAMount();
  }
  EXPECT_EQ(broken, 0u) << "seeds that broke the promise, of " << kSeeds;
  // The seeds must reach every branch of the case: both outcomes, moves, and
  // both settings of the listing, of special files and of the watch, and
  // directory hard links.
  EXPECT_GT(succeeded, kSeeds / 20);
  EXPECT_LT(succeeded, kSeeds - kSeeds / 20);
  EXPECT_GT(with_moves, kSeeds / 4);
  EXPECT_GT(kinds, kSeeds / 4);
  EXPECT_LT(kinds, kSeeds - kSeeds / 4);
  EXPECT_GT(opened, kSeeds / 4);
  EXPECT_LT(opened, kSeeds - kSeeds / 4);
  EXPECT_GT(unordered, kSeeds / 5);
  EXPECT_LT(unordered, kSeeds - kSeeds / 5);
  EXPECT_GT(linked, kSeeds / 10);
  // And the form for directories only root may write: both kinds of volume,
  // and one of the other kind inside; such directories changed after their
  // entries, given away by another run while entries of theirs wait for the
  // second look, with the account's moves in them after that, and changed
  // at once when descriptors ran out.
  EXPECT_GT(enforced, kSeeds / 4);
  EXPECT_LT(enforced, kSeeds - kSeeds / 4);
  EXPECT_GT(mounts, kSeeds / 20);
  EXPECT_GT(root_alone, kSeeds / 4);
  EXPECT_GT(after_entries, kSeeds / 8);
  EXPECT_GT(given_mid_batch, kSeeds / 100);
  EXPECT_GT(moved_in_given, kSeeds / 200);
  EXPECT_GT(early, kSeeds / 200);
}

// Where nobody moves, the document is the one the walk gives that changes
// each directory before its entries, and so are the owners, but below a
// directory whose own change failed after its entries were changed.
TEST(GrantWriteAccessGenerative, DocumentsAreThoseOfTheOrderOfVisits) {
  size_t broken = 0, quiet = 0, failed = 0, root_alone = 0, dir_failed = 0, early = 0;
  for (uint64_t seed = 1; seed <= kSeeds; ++seed) {
    const std::vector<uint8_t> bytes = BytesOf(seed);
    hostile_tree::Case c(bytes.data(), bytes.size());
    if (!c.Quiet()) continue;
    ++quiet;
    std::string problem = c.Check();
    if (problem.empty()) {
      hostile_tree::Case order(bytes.data(), bytes.size());
      problem = c.AgainstOrder(order);
    }
    if (!problem.empty() && ++broken <= 3) ADD_FAILURE() << "seed " << seed << ":\n" << problem;
    if (!c.Failed()) continue;
    ++failed;
    root_alone += c.ChangedAfterEntries() > 0;
    dir_failed += c.DirectoryFailedAfterEntries();
    early += c.VisitedEarly();
  }
  EXPECT_EQ(broken, 0u) << "seeds whose document or owners differ from the order's, of " << quiet;
  // Failures where directories only root may write were changed after their
  // entries, where such a change was the failure, and where one was made at
  // once when descriptors ran out.
  EXPECT_GT(quiet, kSeeds / 4);
  EXPECT_GT(failed, quiet / 3);
  EXPECT_GT(root_alone, failed / 10);
  EXPECT_GT(dir_failed, failed / 50);
  EXPECT_GT(early, failed / 100);
}
