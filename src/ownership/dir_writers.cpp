#include "ownership/dir_writers.h"

namespace {

void add(std::vector<uint32_t>* ids, uint32_t id) {
  for (uint32_t have : *ids) {
    if (have == id) return;
  }
  ids->push_back(id);
}

// Every principal an allow entry of `acl` grants any of `rights`.
void addGranted(const std::vector<platform::AccessEntry>& acl, uint32_t rights, Writers* writers) {
  for (const platform::AccessEntry& e : acl) {
    // A deny entry takes nothing away here: an allow entry elsewhere or the
    // mode may still grant, and counting too many only refuses more.
    if (!e.Allow || (e.Rights & rights) == 0) continue;
    switch (e.Who) {
      case platform::AccessEntry::kUser:
        if (e.Id != 0) add(&writers->Users, e.Id);
        break;
      case platform::AccessEntry::kGroup: add(&writers->Groups, e.Id); break;
      case platform::AccessEntry::kUnknown: writers->Everyone = true; break;
    }
  }
}

}  // namespace

Writers whoMayWrite(const platform::FileInfo& dir, const std::vector<platform::AccessEntry>& acl) {
  Writers w;
  if (dir.Uid != 0) add(&w.Users, dir.Uid);
  if ((dir.Mode & 020) != 0) add(&w.Groups, dir.Gid);
  if ((dir.Mode & 002) != 0) w.Everyone = true;
  addGranted(acl,
             platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild | platform::kWriteSecurity |
                 platform::kTakeOwnership,
             &w);
  return w;
}

Writers whoMayMove(const Writers& dir, const std::vector<platform::AccessEntry>& acl) {
  Writers w = dir;
  addGranted(acl, platform::kDelete, &w);
  return w;
}

bool othersMayWrite(const Writers& writers, uint32_t uid) {
  if (writers.Everyone || !writers.Groups.empty()) return true;
  for (uint32_t u : writers.Users) {
    if (u != 0 && u != uid) return true;
  }
  return false;
}
