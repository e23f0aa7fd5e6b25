#include "commands/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "golden_listings.h"
#include "registered_commands.h"

namespace {

// The golden listings are kept by hand: a command added to the registry
// without its listing there, or one removed with its listing left behind,
// fails here rather than going untested.
TEST(RegisteredCommands, EachHasItsUsageListingHere) {
  std::map<std::string, std::string> unclaimed;
  for (const auto& l : kUsageListings) unclaimed[l.command] = l.usage;
  RegisteredOverFakes registered;
  for (const Command& c : registered.commands) {
    const std::string& name = c.Options->Name();
    auto listing = unclaimed.find(name);
    if (listing == unclaimed.end()) {
      ADD_FAILURE() << name << " has no usage listing in golden_listings.h, or shares its name with another command";
      continue;
    }
    EXPECT_EQ(c.Options->Usage(), listing->second) << name;
    unclaimed.erase(listing);
  }
  for (const auto& l : unclaimed) {
    ADD_FAILURE() << "golden_listings.h has a usage listing for " << l.first << ", which is not registered";
  }
}

}  // namespace
