// The rule book: every decision about whom the tool trusts, as pure
// functions over examinations, volume facts, writers and access-list
// entries. The resolver, the walk and the batch gather the facts and ask
// here; nothing here makes a call. Why each rule holds: docs/security.md.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/fs.h"

using AccessEntries = std::vector<platform::AccessEntry>;

// Who may write a directory (docs/security.md, "Who may write a
// directory"): principals besides root, who always may.
struct Writers {
  std::vector<uint32_t> Users;
  std::vector<uint32_t> Groups;  // every member of each
  bool Everyone = false;         // others, or a principal the system cannot name
};

// The writers of the directory examined as `dir` whose access list is
// `acl`: its owner; its group when the group may write; everyone when
// others may; every principal an allow entry grants a right to add, to
// remove, or to change the mode, the access list or the owner.
Writers WhoMayWrite(const platform::FileInfo& dir, const AccessEntries& acl);

// Who may take the entry whose access list is `acl` out of a directory
// whose writers are `dir`, or put another in its place: those, and every
// principal an allow entry of the entry's own list grants its deletion.
Writers WhoMayMove(const Writers& dir, const AccessEntries& acl);

// Whether anyone but root and `uid` is among `writers` (a group counts as
// anyone): a directory whose writers are so, for its owner's `uid`, is
// shared.
bool OthersMayWrite(const Writers& writers, uint32_t uid);

// Whether nobody but root is among `writers`.
inline bool RootAlone(const Writers& writers) { return !OthersMayWrite(writers, 0); }

// Who may take the entry examined as `entry`, whose access list is `acl`,
// out of its directory where an entry's own list may grant that
// (EntriesGrantTheirRemoval), besides the directory's writers: its owner,
// who may grant it to anyone, and every principal an allow entry grants its
// deletion or a change of that list or of its owner.
Writers WhoMayRemoveEntry(const platform::FileInfo& entry, const AccessEntries& acl);

// Who could have put an entry where the path meets it: whoever could have
// put its directory where the path meets that (`placers_of_dir`), and
// whoever may put it in that directory (`movers`, WhoMayMove). A name is
// only as much its directory's writers' word as the directory is theirs
// who placed it: an account that may rename a directory of root's in its
// home chooses what every name below it leads to.
Writers WhoCouldHavePlaced(const Writers& placers_of_dir, const Writers& movers);

// Anyone at all: the record of a level nobody could check.
Writers Anyone();

// Whether the link examined as `link`, which `placers` could have put where
// the path meets it (WhoCouldHavePlaced), was set by nobody but root and
// the owner of `target`, what it leads to: the link's owner and every one
// of them must be root or that owner, a group or everyone counting as
// anyone.
bool LinkIsTrusted(const platform::FileInfo& link, const Writers& placers, const platform::FileInfo& target);

// What a followed link binds the ".." steps after it to: unless root alone
// could have set it, the directories of its target's owner (or levels this
// run made), since whoever else set it chose where ".." leads from there.
struct DotDotBinding {
  bool Bound = false;
  uint32_t Uid = 0;  // the owner whose directories a later ".." must reach
};
DotDotBinding BindingOfLink(const platform::FileInfo& link, const Writers& placers, const platform::FileInfo& target);

// Whether a ".." that returned where it came from, to the directory examined
// as `reached`, keeps the way trusted under `binding`; `made`: this run
// created that directory.
bool DotDotKeepsBinding(const DotDotBinding& binding, const platform::FileInfo& reached, bool made);

// What a ".." that leaves a level, which `placers` could have put where
// the path met it (Everyone: nobody could check who), does on its way back
// to the directory examined as `reached`: the ".." of a directory another
// put there is that one's way back, so unless only root could have placed
// it or this run made it (`left_made`), it is trusted only back in a
// directory of that owner's, and binds every later ".." to that owner's
// directories as a link root did not set alone does.
struct DotDotVerdict {
  bool Trusted = true;
  DotDotBinding Binds;  // Bound: later ".." steps must stay in Binds.Uid's directories
};
DotDotVerdict DotDotFromPlacedLevel(const Writers& placers, const platform::FileInfo& reached, bool left_made);

// Whether the volume with `facts` keeps owners itself: the kernel checks
// every change of a name against the directory's mode and access list and
// counts links itself, so a directory only root may write there is root's
// alone. An allow-list: on Linux by type, on macOS APFS and HFS+ mounted
// locally without ignoring ownership.
bool KeepsOwners(const platform::SystemConstants& system, const platform::VolumeFacts& facts);

// Whether the volume with `facts` vouches for the owners, modes, access
// lists and link counts read from it: it keeps owners (KeepsOwners), and no
// account can have written its content around the kernel. macOS: root
// mounted it (an account that attaches a disk image or mounts a drive is
// its owner, and may mount it again ignoring owners). Linux: every device
// beneath it is known, none is a network or user-space block device (nbd,
// ublk) or a removable medium, no loop device's backing file may be
// written by anyone but root, and udisks did not mount it for a user. What
// cannot be asked does not vouch: every entry on such a volume counts as
// one anyone may have written.
bool VolumeVouches(const platform::SystemConstants& system, const platform::VolumeFacts& facts);

// Whether the volume's entries stand for open descriptors and the kernel's
// objects rather than for files of their own (Linux's proc, macOS's devfs,
// which holds /dev/fd): nothing on it is taken.
bool HoldsDescriptorNodes(const platform::SystemConstants& system, const platform::VolumeFacts& facts);

// How finely the volume stamps status change times, in nanoseconds: two
// changes within that span may leave the same time.
uint64_t ChangeTimeGranularity(const platform::SystemConstants& system, const platform::VolumeFacts& facts);

// Whether change times of `granularity` nanoseconds tell a link and an
// unlink, two system calls, from nothing; coarser ones (whole seconds, as
// on HFS+) may not.
inline bool ChangeTimesShowEachCall(uint64_t granularity) { return granularity <= 1000; }

// Whether a link or unlink of a watched file is notified before its
// directory can be read again (FileSystem::Settle), so that a watch armed
// before a count was read sees every change after it whatever the change
// times tell.
bool LinkWatchOrdered(const platform::SystemConstants& system);

// Whether an entry's own access list may let somebody take its name out of
// a directory that principal may not write (XNU's delete right).
bool EntriesGrantTheirRemoval(const platform::SystemConstants& system);

// Entries handed over only when they are the account's already, and
// refused otherwise, as a hard link is: a device, whose owner decides who
// may use what it stands for; an entry the system cannot open without side
// effects; and a directory with more than one name and everything below one
// (`in_linked_directory`), which a name outside the tree reaches as well.
bool HandedOverOnlyIfOwned(const platform::FileInfo& info, bool in_linked_directory);

// Whether the directory examined as having `names` names has a second one.
inline bool HasSecondName(uint64_t names) { return names > 1; }

// Whether an entry examined as `info` is handed to `owner` only when it has
// no name but the one it was reached by: an entry other than a directory
// that `owner` does not own already could be a second name of a file
// anywhere on the same file system. What HandedOverOnlyIfOwned names is
// never changed at all, so it needs no check.
bool NeedsSoleNameCheck(const platform::FileInfo& info, int64_t owner, bool in_linked_directory);

// Where only root may write (docs/security.md): the directory examined as
// `dir` lets nobody else add, remove or rename names in it by its mode,
// before anything else is asked.
bool RootAloneByMode(const platform::FileInfo& dir);

// The whole of it: by its mode and its access list `acl` nobody but root may
// write it, and its volume vouches for that (VolumeVouches).
bool RootAloneDirectory(const platform::SystemConstants& system, const platform::FileInfo& dir,
                        const platform::VolumeFacts& volume, const AccessEntries& acl);

// What the walk knows of a directory for this form: whether only root may
// write it, as far as the last look told, and its status change time at
// the examination that look judged.
struct RootAloneLook {
  bool Alone = false;
  uint64_t Changed = 0;
};

// The same again for a directory found so before (`look`), now examined as
// `now` with the access list `acl` on a volume with `volume` facts: it must
// still be so with the same status change time, its volume still vouching
// (a volume its owner mounted again ignoring owners stamps no entry). A change of its owner, mode, access list or names stamps that
// time: a directory given away and handed back to root by other runs in
// between is not taken for one that stayed root's.
bool StillRootAlone(const platform::SystemConstants& system, const RootAloneLook& look, const platform::FileInfo& now,
                    const platform::VolumeFacts& volume, const AccessEntries& acl);

// Whether OnlyRootRemoves needs the entry examined as `entry` to have its
// own access list read: only where entries grant their removal, and only
// for root's entries, since anyone else's owner may grant it.
bool RemovalNeedsEntryList(const platform::SystemConstants& system, const platform::FileInfo& entry);

// Whether nobody but root may take the entry examined as `entry`, with its
// access list `acl` (`have_list`: the list was read), out of a directory
// only root may write: always on a system where only the directory decides,
// otherwise when it is root's and its list lets nobody else.
bool OnlyRootRemoves(const platform::SystemConstants& system, const platform::FileInfo& entry, bool have_list,
                     const AccessEntries& acl);
