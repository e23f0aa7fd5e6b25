// A substitute for platform::Disks that answers from tables and records what
// it is asked, for the tests of the disk commands.
#pragma once

#include <errno.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/mounts.h"

// A substitute platform that records what it is asked.
struct FakeDisks : platform::Disks {
  std::vector<platform::PartitionEntry> listing;
  int listing_err = 0;  // the listing's answer
  // Figures per path; each query answers with the next of its list, so a
  // reused answer shows up. A path with no list fails with EACCES.
  std::map<std::string, std::vector<platform::UsageFigures>> figures;
  int list_calls = 0;
  std::vector<std::string> usage_calls;

  int ListPartitions(std::vector<platform::PartitionEntry>* entries) override {
    ++list_calls;
    if (listing_err != 0) return listing_err;
    *entries = listing;
    return 0;
  }
  int PathUsage(const std::string& path, platform::UsageFigures* usage) override {
    size_t asked = 0;
    for (const std::string& p : usage_calls) asked += p == path;
    usage_calls.push_back(path);
    auto it = figures.find(path);
    if (it == figures.end() || it->second.empty()) return EACCES;
    *usage = it->second[std::min(asked, it->second.size() - 1)];
    return 0;
  }
};

