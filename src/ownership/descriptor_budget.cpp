/*
 * Keeps levels_, a stack that follows the walk down and up: Hold pushes, LeaveDeepest pops, and
 * Reopen refills a closed parent through the child just popped. Hold and Shortage only name a
 * level, so the caller must close it with GiveUp.
 */
#include "ownership/descriptor_budget.h"

#include <utility>

#include "ownership/list_entry_names.h"

std::optional<size_t> DescriptorBudget::Hold(OpenFd dir, const platform::FileInfo& examined) {
  levels_.push_back(Level{std::move(dir), examined});
  // The held ones are always the deepest, so the directory below a given-up
  // one is open when the walk returns to it.
  if (levels_.size() > limit_ && levels_[levels_.size() - 1 - limit_].fd.IsOpen()) {
    // With a limit of 2 and four levels, this is level 4 - 1 - 2 = 1.
    return levels_.size() - 1 - limit_;
  }
  return std::nullopt;
}

OpenFd DescriptorBudget::LeaveDeepest() {
  OpenFd child = std::move(levels_.back().fd);
  levels_.pop_back();
  if (levels_.empty() || levels_.back().fd.IsOpen()) return OpenFd();
  return child;
}

int DescriptorBudget::Reopen(int child) {
  Level& parent = levels_.back();
  return OpenExamined(fs_, child, "..", parent.examined, true, &parent.fd);
}

std::optional<size_t> DescriptorBudget::Shortage(size_t keep) {
  size_t held = 0;
  size_t shallowest = levels_.size();
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (!levels_[i].fd.IsOpen()) continue;
    ++held;
    if (shallowest == levels_.size() && i + keep < levels_.size()) shallowest = i;
  }
  if (shallowest == levels_.size()) return std::nullopt;
  // What stays held once the answered level is closed, but at least one.
  limit_ = held > 1 ? held - 1 : 1;
  return shallowest;
}
