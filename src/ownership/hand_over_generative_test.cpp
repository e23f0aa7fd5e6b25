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
  std::vector<uint8_t> bytes(512);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

}  // namespace

TEST(GrantWriteAccessGenerative, HostileTreesNeverHandOverWhatIsOutside) {
  size_t broken = 0, succeeded = 0, with_moves = 0, kinds = 0, opened = 0, unordered = 0, linked = 0;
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
}
