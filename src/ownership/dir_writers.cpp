/*
 * Gathers, from an owner, mode bits and an access list, the principals besides root who may change
 * names, listing each id once. WhoMayWrite builds the set for a directory, WhoMayMove widens a
 * copy of it by an entry's own list, and WhoMayRemoveEntry starts from the entry alone.
 * OthersMayWrite then judges such a set.
 */
#include "ownership/dir_writers.h"

namespace {

void AddId(std::vector<uint32_t>* ids, uint32_t id) {
  for (uint32_t have : *ids) {
    if (have == id) return;
  }
  ids->push_back(id);
}

// Every principal an allow entry of `acl` grants any of `rights`.
void AddGranted(const std::vector<platform::AccessEntry>& acl, uint32_t rights, Writers* writers) {
  for (const platform::AccessEntry& e : acl) {
    // A deny entry takes nothing away here: an allow entry elsewhere or the
    // mode may still grant, and counting too many only refuses more.
    if (!e.Allow || (e.Rights & rights) == 0) continue;
    switch (e.Who) {
      case platform::AccessEntry::kUser:
        // User 0 is skipped as root, while group 0 is kept below, since its members need not be
        // root.
        if (e.Id != 0) AddId(&writers->Users, e.Id);
        break;
      case platform::AccessEntry::kGroup: AddId(&writers->Groups, e.Id); break;
      case platform::AccessEntry::kUnknown: writers->Everyone = true; break;
    }
  }
}

}  // namespace

Writers WhoMayWrite(const platform::FileInfo& dir, const std::vector<platform::AccessEntry>& acl) {
  Writers w;
  // The owner counts even when the mode denies it writing, since it may change the mode.
  if (dir.Uid != 0) AddId(&w.Users, dir.Uid);
  if ((dir.Mode & 020) != 0) AddId(&w.Groups, dir.Gid);
  if ((dir.Mode & 002) != 0) w.Everyone = true;
  AddGranted(acl,
             platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild | platform::kWriteSecurity |
                 platform::kTakeOwnership,
             &w);
  return w;
}

Writers WhoMayMove(const Writers& dir, const std::vector<platform::AccessEntry>& acl) {
  Writers w = dir;
  AddGranted(acl, platform::kDelete, &w);
  return w;
}

bool OthersMayWrite(const Writers& writers, uint32_t uid) {
  // Membership is not looked up, so a group counts even if `uid` were its only member.
  if (writers.Everyone || !writers.Groups.empty()) return true;
  for (uint32_t u : writers.Users) {
    if (u != 0 && u != uid) return true;
  }
  return false;
}

Writers WhoMayRemoveEntry(const platform::FileInfo& entry, const std::vector<platform::AccessEntry>& acl) {
  Writers w;
  if (entry.Uid != 0) AddId(&w.Users, entry.Uid);
  AddGranted(acl, platform::kDelete | platform::kWriteSecurity | platform::kTakeOwnership, &w);
  return w;
}
