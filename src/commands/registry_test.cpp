#include "commands/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "golden_listings.h"
#include "registered_commands.h"

namespace {

// The golden listings are kept by hand: a command added to the registry
// without its listing there, or one removed with its listing left behind,
// fails here rather than going untested.
TEST(RegisteredCommands, EachHasItsUsageListingHere) {
  RegisteredOverFakes registered;
  std::set<std::string> listed;
  for (const auto& l : kUsageListings) listed.insert(l.command);
  std::set<std::string> names;
  for (const Command& c : registered.commands) {
    const std::string name = c.Options->Name();
    names.insert(name);
    const char* usage = nullptr;
    for (const auto& l : kUsageListings) {
      if (name == l.command) usage = l.usage;
    }
    if (usage == nullptr) {
      ADD_FAILURE() << name << " has no usage listing in golden_listings.h";
      continue;
    }
    EXPECT_EQ(c.Options->Usage(), usage) << name;
  }
  for (const std::string& l : listed) {
    EXPECT_EQ(names.count(l), 1u) << "golden_listings.h has a listing for " << l << ", which is not registered";
  }
  EXPECT_EQ(names.size(), registered.commands.size()) << "two commands share a name";
}

}  // namespace
