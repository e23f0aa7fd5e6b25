#include "ownership/trust_rules.h"

#include "core/linux_volume_types.h"

namespace {

using platform::SystemKind;

void AddId(std::vector<uint32_t>* ids, uint32_t id) {
  for (uint32_t have : *ids) {
    if (have == id) return;
  }
  ids->push_back(id);
}

// What an entry's rights grant as XNU evaluates the entry: each generic bit
// as every right the kernel expands it to, and a bit nobody here knows as
// every right, since the kernel keeps whatever bits a caller set and a later
// one may give them a meaning.
constexpr struct {
  uint64_t bit, rights;
} kGenericRights[] = {
    {platform::kGenericAll, platform::kGenericAllRights},
    {platform::kGenericExecute, platform::kGenericExecuteRights},
    {platform::kGenericWrite, platform::kGenericWriteRights},
    {platform::kGenericRead, platform::kGenericReadRights},
};
constexpr uint64_t kNamedRights = platform::kReadData | platform::kAddFile | platform::kExecute | platform::kDelete |
                                  platform::kAddSubdirectory | platform::kDeleteChild | platform::kReadAttributes |
                                  platform::kWriteAttributes | platform::kReadExtAttributes |
                                  platform::kWriteExtAttributes | platform::kReadSecurity | platform::kWriteSecurity |
                                  platform::kTakeOwnership | platform::kSynchronize;

uint64_t RightsGranted(uint64_t bits) {
  uint64_t rights = bits & kNamedRights, known = kNamedRights;
  for (const auto& g : kGenericRights) {
    known |= g.bit;
    if ((bits & g.bit) != 0) rights |= g.rights;
  }
  return (bits & ~known) != 0 ? ~uint64_t{0} : rights;
}

// Every principal an allow entry of `acl` grants any of `rights` on the
// entry that holds the list.
void AddGranted(const AccessEntries& acl, uint64_t rights, Writers* writers) {
  for (const platform::AccessEntry& e : acl) {
    // A deny entry takes nothing away here: an allow entry elsewhere or the
    // mode may still grant, and counting too many only refuses more. An
    // inherit-only entry is for what is made inside, where it appears
    // without that flag and is counted when that is judged; the kernel
    // skips it for the holder.
    if (e.Tag != platform::kAllowEntry || (e.Flags & platform::kOnlyInherit) != 0 ||
        (RightsGranted(e.Rights) & rights) == 0) {
      continue;
    }
    switch (e.Who) {
      case platform::AccessEntry::kUser:
        if (e.Id != 0) AddId(&writers->Users, e.Id);
        break;
      case platform::AccessEntry::kGroup: AddId(&writers->Groups, e.Id); break;
      case platform::AccessEntry::kUnknown: writers->Everyone = true; break;
    }
  }
}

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

Writers WhoCouldHavePlaced(const Writers& placers_of_dir, const Writers& movers) {
  Writers w = placers_of_dir;
  for (uint32_t u : movers.Users) AddId(&w.Users, u);
  for (uint32_t g : movers.Groups) AddId(&w.Groups, g);
  w.Everyone = w.Everyone || movers.Everyone;
  return w;
}

Writers Anyone() {
  Writers w;
  w.Everyone = true;
  return w;
}

bool LinkIsTrusted(const platform::FileInfo& link, const Writers& placers, const platform::FileInfo& target) {
  return (link.Uid == 0 || link.Uid == target.Uid) && !OthersMayWrite(placers, target.Uid);
}

DotDotBinding BindingOfLink(const platform::FileInfo& link, const Writers& placers, const platform::FileInfo& target) {
  // Unless root alone could have set it, whoever else could is the target's
  // owner (or the link is untrusted already).
  if (link.Uid != 0 || OthersMayWrite(placers, 0)) return DotDotBinding{true, target.Uid};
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
  // Linux: the one list of the types whose kernel checks every change of
  // a name and counts links, compared whole.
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
