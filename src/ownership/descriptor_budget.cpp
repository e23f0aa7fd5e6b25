#include "ownership/descriptor_budget.h"

#include <utility>

#include "ownership/list_entry_names.h"

void DescriptorBudget::Hold(OpenFd dir, const platform::FileInfo& examined) {
  levels_.push_back(Level{std::move(dir), examined});
  // The held ones are always the deepest, so the directory below a given-up
  // one is open when the walk returns to it.
  if (levels_.size() > limit_ && levels_[levels_.size() - 1 - limit_].fd.IsOpen()) {
    GiveUp(levels_.size() - 1 - limit_);
  }
}

void DescriptorBudget::GiveUp(size_t level) {
  if (before_giving_up_) before_giving_up_(level);
  levels_[level].fd.Reset();
}

int DescriptorBudget::LeaveDeepest() {
  const OpenFd child = std::move(levels_.back().fd);
  levels_.pop_back();
  if (levels_.empty() || levels_.back().fd.IsOpen()) return 0;
  Level& parent = levels_.back();
  return CallFreeingDescriptors(
      [&] { return OpenExamined(fs_, child.Get(), "..", parent.examined, true, &parent.fd); });
}

bool DescriptorBudget::GiveUpShallowest(size_t keep) {
  size_t held = 0;
  size_t shallowest = levels_.size();
  for (size_t i = 0; i < levels_.size(); ++i) {
    if (!levels_[i].fd.IsOpen()) continue;
    ++held;
    if (shallowest == levels_.size() && i + keep < levels_.size()) shallowest = i;
  }
  if (shallowest == levels_.size()) return false;
  GiveUp(shallowest);
  limit_ = held > 1 ? held - 1 : 1;
  return true;
}
