#include "ownership/trust_rules.h"

namespace {

using platform::SystemKind;

void AddId(std::vector<uint32_t>* ids, uint32_t id) {
  for (uint32_t have : *ids) {
    if (have == id) return;
  }
  ids->push_back(id);
}

// Every principal an allow entry of `acl` grants any of `rights`.
void AddGranted(const AccessEntries& acl, uint64_t rights, Writers* writers) {
  for (const platform::AccessEntry& e : acl) {
    // A deny entry takes nothing away here: an allow entry elsewhere or the
    // mode may still grant, and counting too many only refuses more.
    if (e.Tag != platform::kAllowEntry || (e.Rights & rights) == 0) continue;
    switch (e.Who) {
      case platform::AccessEntry::kUser:
        if (e.Id != 0) AddId(&writers->Users, e.Id);
        break;
      case platform::AccessEntry::kGroup: AddId(&writers->Groups, e.Id); break;
      case platform::AccessEntry::kUnknown: writers->Everyone = true; break;
    }
  }
}

// Linux's types (statfs f_type) whose kernel checks every change of a name
// and counts links itself: ext2/3/4, XFS, Btrfs, tmpfs, F2FS. Not FUSE or a
// network file system, whose server decides, nor overlay, whose counts are
// its layers', nor ramfs, which would qualify but is what the tests use for
// a volume that takes the full form.
constexpr uint64_t kLinuxTypesKeepingOwners[] = {0xEF53, 0x58465342, 0x9123683E, 0x01021994, 0xF2F52010};
constexpr uint64_t kLinuxProc = 0x9fa0;

bool Named(const platform::VolumeFacts& facts, const char* name) { return facts.TypeName == name; }

constexpr uint64_t kSecond = 1000000000u;

}  // namespace

Writers WhoMayWrite(const platform::FileInfo& dir, const AccessEntries& acl) {
  Writers w;
  if (dir.Uid != 0) AddId(&w.Users, dir.Uid);
  if ((dir.Mode & 020) != 0) AddId(&w.Groups, dir.Gid);
  if ((dir.Mode & 002) != 0) w.Everyone = true;
  AddGranted(acl,
             platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild | platform::kWriteSecurity |
                 platform::kTakeOwnership,
             &w);
  return w;
}

Writers WhoMayMove(const Writers& dir, const AccessEntries& acl) {
  Writers w = dir;
  AddGranted(acl, platform::kDelete, &w);
  return w;
}

bool OthersMayWrite(const Writers& writers, uint32_t uid) {
  if (writers.Everyone || !writers.Groups.empty()) return true;
  for (uint32_t u : writers.Users) {
    if (u != 0 && u != uid) return true;
  }
  return false;
}

Writers WhoMayRemoveEntry(const platform::FileInfo& entry, const AccessEntries& acl) {
  Writers w;
  if (entry.Uid != 0) AddId(&w.Users, entry.Uid);
  AddGranted(acl, platform::kDelete | platform::kWriteSecurity | platform::kTakeOwnership, &w);
  return w;
}

bool LinkIsTrusted(const platform::FileInfo& link, const Writers& movers, const platform::FileInfo& target) {
  return (link.Uid == 0 || link.Uid == target.Uid) && !OthersMayWrite(movers, target.Uid);
}

DotDotBinding BindingOfLink(const platform::FileInfo& link, const Writers& movers, const platform::FileInfo& target) {
  // Unless root alone could have set it, whoever else could is the target's
  // owner (or the link is untrusted already).
  if (link.Uid != 0 || OthersMayWrite(movers, 0)) return DotDotBinding{true, target.Uid};
  return DotDotBinding{};
}

bool DotDotKeepsBinding(const DotDotBinding& binding, const platform::FileInfo& reached, bool made) {
  return !binding.Bound || reached.Uid == binding.Uid || made;
}

DotDotVerdict DotDotFromPlacedLevel(const Writers& placers, const platform::FileInfo& reached, bool left_made) {
  DotDotVerdict v;
  if (left_made || !OthersMayWrite(placers, 0)) return v;
  if (OthersMayWrite(placers, reached.Uid)) {
    v.Trusted = false;
  } else {
    v.Binds = DotDotBinding{true, reached.Uid};
  }
  return v;
}

bool KeepsOwners(const platform::SystemConstants& system, const platform::VolumeFacts& facts) {
  if (system.Kind == SystemKind::Macos) {
    // An external volume may be mounted ignoring its owners, where everyone
    // may do anything.
    return (Named(facts, "apfs") || Named(facts, "hfs")) && (facts.Flags & platform::kMacosMountLocal) != 0 &&
           (facts.Flags & platform::kMacosMountIgnoreOwnership) == 0;
  }
  for (uint64_t type : kLinuxTypesKeepingOwners) {
    if (facts.Magic == type) return true;
  }
  return false;
}

bool VolumeVouches(const platform::SystemConstants& system, const platform::VolumeFacts& facts) {
  if (!KeepsOwners(system, facts)) return false;
  if (system.Kind == SystemKind::Macos) return facts.Owner == 0;
  if (!facts.StackKnown || !facts.MountRecordKnown || facts.UdisksMount) return false;
  for (const platform::BlockDevice& d : facts.Stack) {
    // Blocks that a server, a process or whoever holds the medium wrote.
    if (d.Removable || d.Kind == platform::BlockDeviceKind::Nbd || d.Kind == platform::BlockDeviceKind::Ublk) {
      return false;
    }
    // An image anyone else may write is theirs, whatever owners it stores.
    if (d.Kind == platform::BlockDeviceKind::Loop &&
        (!d.BackingFound || d.BackingUid != 0 || (d.BackingMode & 022) != 0)) {
      return false;
    }
  }
  return true;
}

bool HoldsDescriptorNodes(const platform::SystemConstants& system, const platform::VolumeFacts& facts) {
  // Since 10.9 macOS keeps /dev/fd/N on the devfs mount beside the devices:
  // "fdesc" is only the vnode tag, which fstatfs never reports. Linux's
  // /dev/fd and /dev/stdin lead to proc.
  return system.Kind == SystemKind::Macos ? Named(facts, "devfs") : facts.Magic == kLinuxProc;
}

uint64_t ChangeTimeGranularity(const platform::SystemConstants& system, const platform::VolumeFacts& facts) {
  // APFS keeps nanoseconds. HFS+ keeps whole seconds, and so is taken any
  // other type, the coarsest the sole-name check allows for; Linux's kernel
  // keeps a file system's granularity to itself, and its watch is ordered.
  return system.Kind == SystemKind::Macos && Named(facts, "apfs") ? 1 : kSecond;
}

bool LinkWatchOrdered(const platform::SystemConstants& system) {
  // inotify queues IN_ATTRIB for a link or an unlink before the directory's
  // lock is released, and reading the directory takes that lock; macOS's
  // vnode notes are posted after the lock is released.
  return system.Kind == SystemKind::Linux;
}

bool EntriesGrantTheirRemoval(const platform::SystemConstants& system) {
  // On Linux removing a name takes write access to its directory, whatever
  // the entry; on macOS an allow entry with the delete right on a file lets
  // its principal remove or rename that name.
  return system.Kind == SystemKind::Macos;
}

bool HandedOverOnlyIfOwned(const platform::FileInfo& info, bool in_linked_directory) {
  return info.IsDevice || info.Unopenable || in_linked_directory;
}

bool NeedsSoleNameCheck(const platform::FileInfo& info, int64_t owner, bool in_linked_directory) {
  return !info.IsDir && !HandedOverOnlyIfOwned(info, in_linked_directory) && static_cast<int64_t>(info.Uid) != owner;
}

bool RootAloneByMode(const platform::FileInfo& dir) { return dir.IsDir && RootAlone(WhoMayWrite(dir, {})); }

bool RootAloneDirectory(const platform::SystemConstants& system, const platform::FileInfo& dir,
                        const platform::VolumeFacts& volume, const AccessEntries& acl) {
  return RootAloneByMode(dir) && VolumeVouches(system, volume) && RootAlone(WhoMayWrite(dir, acl));
}

bool StillRootAlone(const platform::SystemConstants& system, const RootAloneLook& look, const platform::FileInfo& now,
                    const platform::VolumeFacts& volume, const AccessEntries& acl) {
  return look.Alone && now.IsDir && now.Changed == look.Changed && VolumeVouches(system, volume) &&
         RootAlone(WhoMayWrite(now, acl));
}

bool RemovalNeedsEntryList(const platform::SystemConstants& system, const platform::FileInfo& entry) {
  return EntriesGrantTheirRemoval(system) && entry.Uid == 0;
}

bool OnlyRootRemoves(const platform::SystemConstants& system, const platform::FileInfo& entry, bool have_list,
                     const AccessEntries& acl) {
  // The entry's owner is among those who may remove it: anyone's but
  // root's entry is never root's alone.
  if (!EntriesGrantTheirRemoval(system)) return true;
  return have_list && RootAlone(WhoMayRemoveEntry(entry, acl));
}
