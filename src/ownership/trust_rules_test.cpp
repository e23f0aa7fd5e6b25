// The rule book's decisions, case by case: who may write and move a name,
// whether a link is trusted and what it binds a later "..", which volumes
// keep owners or hold descriptor nodes and how finely they stamp times,
// which entries are handed over only when owned or need the sole-name
// check, and where only root may write.
#include "ownership/trust_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A link of `link_uid` in a directory of `holder_uid` with `holder_mode`,
// leading to an object of `target_uid`.
struct LinkScene {
  platform::FileInfo link, holder, target;
};
LinkScene LinkIn(uint32_t link_uid, uint32_t holder_uid, uint32_t holder_mode, uint32_t target_uid) {
  LinkScene w;
  w.link.IsLink = true;
  w.link.Uid = link_uid;
  w.holder.IsDir = true;
  w.holder.Uid = holder_uid;
  w.holder.Mode = holder_mode;
  w.target.Uid = target_uid;
  return w;
}

}  // namespace

TEST(WhoMayWrite, OwnerGroupOthersAndAccessLists) {
  using platform::AccessEntry;
  const struct {
    const char* what;
    uint32_t uid, gid, mode;
    std::vector<AccessEntry> acl;
    std::vector<uint32_t> users, groups;
    bool everyone;
    bool shared;  // for its owner
  } cases[] = {
      {"the owner's", 501, 20, 0755, {}, {501}, {}, false, false},
      {"root's", 0, 0, 0755, {}, {}, {}, false, false},
      {"private mode, and yet its list lets 502 add", 501, 20, 0700,
       {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddFile}}, {501, 502}, {}, false, true},
      // Another id below the owner's is as much another as one above it.
      {"private mode, and yet its list lets 501 add to 502's", 502, 20, 0700,
       {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddFile}}, {502, 501}, {}, false, true},
      {"the group may write", 0, 50, 02775, {}, {}, {50}, false, true},
      {"the group and others may write", 0, 0, 01777, {}, {}, {0}, true, true},
      {"others may write, group not", 0, 0, 0757, {}, {}, {}, true, true},
      {"set-id and sticky bits alone open nothing", 501, 20, 07755, {}, {501}, {}, false, false},
      {"a group's entry", 0, 0, 0755, {{AccessEntry::kGroup, 12, platform::kAllowEntry, platform::kDeleteChild}}, {}, {12}, false,
       true},
      {"a deny entry adds nobody", 0, 0, 0755, {{AccessEntry::kUser, 502, platform::kDenyEntry, platform::kAddFile}}, {}, {}, false,
       false},
      {"an entry that only lets read adds nobody", 0, 0, 0755, {{AccessEntry::kUser, 502, platform::kAllowEntry, 0}}, {}, {}, false,
       false},
      {"an entry for root adds nobody", 501, 20, 0755, {{AccessEntry::kUser, 0, platform::kAllowEntry, platform::kAddFile}}, {501}, {},
       false, false},
      {"an unknown principal is anyone", 0, 0, 0755, {{AccessEntry::kUnknown, 0, platform::kAllowEntry, platform::kTakeOwnership}},
       {}, {}, true, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo dir;
    dir.IsDir = true;
    dir.Uid = c.uid;
    dir.Gid = c.gid;
    dir.Mode = c.mode;
    const Writers w = WhoMayWrite(dir, c.acl);
    EXPECT_EQ(w.Users, c.users) << c.what;
    EXPECT_EQ(w.Groups, c.groups) << c.what;
    EXPECT_EQ(w.Everyone, c.everyone) << c.what;
    EXPECT_EQ(OthersMayWrite(w, c.uid), c.shared) << c.what;
  }
}

TEST(WhoMayWrite, AnEntrysOwnDeleteRightMovesItsName) {
  using platform::AccessEntry;
  Writers dir;
  dir.Users = {501};
  const Writers same = WhoMayMove(dir, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kAddFile}});
  EXPECT_EQ(same.Users, std::vector<uint32_t>{501});
  const Writers more = WhoMayMove(dir, {{AccessEntry::kUser, 502, platform::kAllowEntry, platform::kDelete},
                                        {AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kDelete}});
  EXPECT_EQ(more.Users, (std::vector<uint32_t>{501, 502}));
  EXPECT_EQ(more.Groups, std::vector<uint32_t>{20});
}

// An entry's bits as XNU evaluates them: the generic rights expanded, a bit
// the rule book does not know as every right, an inherit-only entry not for
// the directory or file that holds it, a deny entry as nothing. Each entry
// names 502, on a directory and a file of root's with no other writer.
TEST(AccessEntries, ReadAsTheKernelEvaluatesThem) {
  using platform::AccessEntry;
  const uint64_t allow = platform::kAllowEntry, deny = platform::kDenyEntry;
  const struct {
    const char* what;
    uint32_t tag;
    uint64_t rights, flags;
    bool writes_dir;     // WhoMayWrite counts 502
    bool removes_file;   // WhoMayRemoveEntry counts 502
  } cases[] = {
      {"generic write alone", allow, platform::kGenericWrite, 0, true, true},
      {"generic all", allow, platform::kGenericAll, 0, true, true},
      {"generic read grants no change", allow, platform::kGenericRead, 0, false, false},
      {"generic execute grants no change", allow, platform::kGenericExecute, 0, false, false},
      {"every named right to read or search", allow,
       platform::kReadData | platform::kExecute | platform::kReadAttributes | platform::kReadExtAttributes |
           platform::kReadSecurity | platform::kSynchronize,
       0, false, false},
      {"a bit between the named ones", allow, uint64_t{1} << 14, 0, true, true},
      {"bit 0", allow, 1, 0, true, true},
      {"a bit above the generic ones", allow, uint64_t{1} << 31, 0, true, true},
      {"a bit beyond 32", allow, uint64_t{1} << 40, 0, true, true},
      {"an unknown bit beside a read right", allow, platform::kReadData | (uint64_t{1} << 17), 0, true, true},
      {"inherit-only add-file", allow, platform::kAddFile, platform::kOnlyInherit, false, false},
      {"inherit-only generic all", allow, platform::kGenericAll,
       platform::kOnlyInherit | platform::kDirectoryInherit, false, false},
      {"inherit-only delete", allow, platform::kDelete, platform::kOnlyInherit, false, false},
      // Inherited from the parent, or passed on as well as held: for this one.
      {"inherited add-file", allow, platform::kAddFile, platform::kInheritedEntry, true, false},
      {"inherited generic write", allow, platform::kGenericWrite, platform::kInheritedEntry, true, true},
      {"add-file passed on to subdirectories too", allow, platform::kAddFile, platform::kDirectoryInherit, true, false},
      {"deny generic all", deny, platform::kGenericAll, 0, false, false},
      {"deny an unknown bit", deny, uint64_t{1} << 30, 0, false, false},
  };
  for (const auto& c : cases) {
    const AccessEntries acl = {{AccessEntry::kUser, 502, static_cast<uint32_t>(c.tag), c.rights, c.flags}};
    platform::FileInfo dir;
    dir.IsDir = true;
    dir.Mode = 0755;
    const Writers writers = WhoMayWrite(dir, acl);
    EXPECT_EQ(writers.Users, c.writes_dir ? std::vector<uint32_t>{502} : std::vector<uint32_t>{}) << c.what;
    EXPECT_EQ(RootAlone(writers), !c.writes_dir) << c.what;
    platform::FileInfo file;
    file.Mode = 0644;
    EXPECT_EQ(RootAlone(WhoMayRemoveEntry(file, acl)), !c.removes_file) << c.what;
    EXPECT_EQ(WhoMayMove(Writers(), acl).Users.size(), c.removes_file ? 1u : 0u) << c.what;
  }
}

// Who may take a file out of a directory only root writes, where its own
// list may grant that: its owner, who may grant it to anyone, and whoever
// its list lets delete it or change the list or the owner. Root alone only
// for root's file whose list names nobody else so.
TEST(WhoMayRemoveEntry, ItsOwnerAndWhomItsListLetsDeleteOrRegrant) {
  using platform::AccessEntry;
  const struct {
    const char* what;
    uint32_t uid;
    std::vector<AccessEntry> acl;
    std::vector<uint32_t> users, groups;
    bool everyone;
    bool root_alone;
  } cases[] = {
      {"root's, no list", 0, {}, {}, {}, false, true},
      {"another account's", 4242, {}, {4242}, {}, false, false},
      {"its list lets a user delete it", 0, {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kDelete}}, {501}, {}, false,
       false},
      {"its list lets a group change the list", 0, {{AccessEntry::kGroup, 20, platform::kAllowEntry, platform::kWriteSecurity}}, {},
       {20}, false, false},
      {"its list lets someone take it", 0, {{AccessEntry::kUnknown, 0, platform::kAllowEntry, platform::kTakeOwnership}}, {}, {},
       true, false},
      {"its list only denies", 0, {{AccessEntry::kUser, 501, platform::kDenyEntry, platform::kDelete}}, {}, {}, false, true},
      {"its list lets root delete it", 0, {{AccessEntry::kUser, 0, platform::kAllowEntry, platform::kDelete}}, {}, {}, false, true},
      // The rights of a directory's list mean nothing for a file's removal.
      {"its list grants a directory's rights", 0,
       {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild}},
       {}, {}, false, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo file;
    file.Uid = c.uid;
    file.Mode = 0644;
    const Writers w = WhoMayRemoveEntry(file, c.acl);
    EXPECT_EQ(w.Users, c.users) << c.what;
    EXPECT_EQ(w.Groups, c.groups) << c.what;
    EXPECT_EQ(w.Everyone, c.everyone) << c.what;
    EXPECT_EQ(RootAlone(w), c.root_alone) << c.what;
  }
}

TEST(LinkIsTrusted, WhoCouldHavePutTheLinkThere) {
  const uint32_t root = 0, u = 501, v = 502;
  const struct {
    const char* what;
    uint32_t link, holder, holder_mode, target;
    bool trusted;
  } cases[] = {
      {"root's link in root's directory to root's", root, root, 0755, root, true},
      {"root's link in root's directory to the account's", root, root, 0755, u, true},
      {"the account's link in its directory to its own", u, u, 0755, u, true},
      {"the account's link in root's directory to its own", u, root, 0755, u, true},
      // Its owner chose its text, wherever it stands now.
      {"the account's link in root's directory to root's", u, root, 0755, root, false},
      {"the account's link in root's directory to another account's", u, root, 0755, v, false},
      {"root's link in the account's directory to the account's", root, u, 0700, u, true},
      {"the account's link to root's", u, u, 0755, root, false},
      {"the account's link to another account's", u, u, 0755, v, false},
      {"root's link in the account's directory to root's (moved or hard-linked there)", root, u, 0755, root, false},
      {"root's link in another account's directory to the account's", root, v, 0755, u, false},
      {"the account's link in another account's directory", u, v, 0755, u, false},
      {"world-writable sticky root's: the account's link to its own", u, root, 01777, u, false},
      {"world-writable sticky root's: root's link (hard-linked or renamed there by anyone)", root, root, 01777, u,
       false},
      {"world-writable sticky root's: root's link to root's", root, root, 01777, root, false},
      {"group-writable root's: the account's link to its own", u, root, 0775, u, false},
      {"group-writable root's: root's link (swapped by a member)", root, root, 0775, root, false},
      {"root's directory that only root may write: root's link to another's", root, root, 0755, v, true},
      {"others may write, not group", u, root, 0757, u, false},
      {"group-writable, the account's: its link to its own", u, u, 0770, u, false},
      {"group-writable, the account's: root's link", root, u, 0775, u, false},
      {"set-id bits alone open nothing", u, u, 06755, u, true},
  };
  for (const auto& c : cases) {
    const LinkScene w = LinkIn(c.link, c.holder, c.holder_mode, c.target);
    EXPECT_EQ(LinkIsTrusted(w.link, WhoMayWrite(w.holder, {}), w.target), c.trusted) << c.what;
  }
}

// A link is only as much root's word as the directory that holds it is
// root's where the path meets it: whoever could have put that directory
// there (its own placers) counts as having set the link.
TEST(LinkIsTrusted, OnlyAsMuchAsWhoeverPlacedItsDirectory) {
  const uint32_t root = 0, u = 501, v = 502;
  Writers by_u, by_v, by_group, by_anyone;
  by_u.Users = {u};
  by_v.Users = {v};
  by_group.Groups = {20};
  by_anyone.Everyone = true;
  const struct {
    const char* what;
    Writers placers_of_dir;
    uint32_t link, target;
    bool trusted;
  } cases[] = {
      {"root's link, its directory placed by root alone, to root's", Writers(), root, root, true},
      {"root's link in what the account placed, to root's", by_u, root, root, false},
      {"root's link in what the account placed, to the account's", by_u, root, u, true},
      {"the account's link in what it placed, to its own", by_u, u, u, true},
      {"root's link in what another placed, to the account's", by_v, root, u, false},
      {"root's link in what a group placed, to root's", by_group, root, root, false},
      {"root's link in what anyone could have placed, to the account's", by_anyone, root, u, false},
  };
  for (const auto& c : cases) {
    const LinkScene w = LinkIn(c.link, root, 0755, c.target);
    const Writers placers = WhoCouldHavePlaced(c.placers_of_dir, WhoMayWrite(w.holder, {}));
    EXPECT_EQ(LinkIsTrusted(w.link, placers, w.target), c.trusted) << c.what;
    // Whoever could have placed it, unless root alone, binds a later "..".
    const DotDotBinding b = BindingOfLink(w.link, placers, w.target);
    EXPECT_EQ(b.Bound, c.link != root || OthersMayWrite(placers, root)) << c.what;
    if (b.Bound) {
      EXPECT_EQ(b.Uid, c.target) << c.what;
    }
  }
  // Both records count, neither replaces the other.
  const Writers both = WhoCouldHavePlaced(by_u, by_v);
  EXPECT_TRUE(OthersMayWrite(both, u));
  EXPECT_TRUE(OthersMayWrite(both, v));
  EXPECT_FALSE(OthersMayWrite(WhoCouldHavePlaced(by_u, by_u), u));
  EXPECT_TRUE(WhoCouldHavePlaced(Writers(), by_anyone).Everyone);
  EXPECT_TRUE(WhoCouldHavePlaced(by_anyone, Writers()).Everyone);
  EXPECT_TRUE(OthersMayWrite(WhoCouldHavePlaced(by_group, Writers()), u));
}

namespace {

using platform::SystemConstants;
using platform::SystemKind;
using platform::VolumeFacts;

const SystemConstants kLinux{SystemKind::Linux, 4096, 40};
const SystemConstants kMacos{SystemKind::Macos, 1024, 32};

// A Linux volume on a fixed disk that nobody but root mounted: its stack
// and the record of its mount were read and show nothing.
VolumeFacts LinuxVolume(uint64_t magic) {
  VolumeFacts v;
  v.Magic = magic;
  v.StackKnown = true;
  v.MountRecordKnown = true;
  v.Stack.push_back(platform::BlockDevice());
  return v;
}

VolumeFacts MacosVolume(const char* name, uint64_t flags) {
  VolumeFacts v;
  v.TypeName = name;
  v.Flags = flags;
  return v;
}

}  // namespace

// What the rule book makes of each system and of each volume's facts: which
// keep owners (an allow-list, compared whole), which hold descriptor nodes,
// how finely they stamp times, and what each system's watch and access
// lists allow.
TEST(TrustRules, WhatEachSystemAndVolumeIs) {
  constexpr uint64_t kLocal = platform::kMacosMountLocal, kIgnoring = platform::kMacosMountIgnoreOwnership;
  constexpr uint64_t kSecond = 1000000000u;
  const struct {
    const char* what;
    SystemConstants system;
    VolumeFacts volume;
    bool keeps_owners, descriptor_nodes;
    uint64_t granularity;
  } cases[] = {
      {"ext4", kLinux, LinuxVolume(0xEF53), true, false, kSecond},
      {"xfs", kLinux, LinuxVolume(0x58465342), true, false, kSecond},
      {"btrfs", kLinux, LinuxVolume(0x9123683E), true, false, kSecond},
      {"tmpfs", kLinux, LinuxVolume(0x01021994), true, false, kSecond},
      {"f2fs", kLinux, LinuxVolume(0xF2F52010), true, false, kSecond},
      {"ramfs", kLinux, LinuxVolume(0x858458f6), false, false, kSecond},
      {"overlay", kLinux, LinuxVolume(0x794c7630), false, false, kSecond},
      {"fuse", kLinux, LinuxVolume(0x65735546), false, false, kSecond},
      {"nfs", kLinux, LinuxVolume(0x6969), false, false, kSecond},
      {"proc", kLinux, LinuxVolume(0x9fa0), false, true, kSecond},
      {"devtmpfs: tmpfs's number", kLinux, LinuxVolume(0x01021994), true, false, kSecond},
      // A type that shares part of a listed one's bits is another type.
      {"ext4's low half in a wider number", kLinux, LinuxVolume(0x1234EF53), false, false, kSecond},
      {"proc's low half in a wider number", kLinux, LinuxVolume(0x10009fa0), false, false, kSecond},
      {"f2fs's high half alone", kLinux, LinuxVolume(0xF2F50000), false, false, kSecond},
      {"btrfs's low half alone", kLinux, LinuxVolume(0x0000683E), false, false, kSecond},
      {"none", kLinux, LinuxVolume(0), false, false, kSecond},
      // A Linux number means nothing on macOS, and a name nothing on Linux.
      {"macOS: ext4's number", kMacos, LinuxVolume(0xEF53), false, false, kSecond},
      {"Linux: a volume named apfs", kLinux, MacosVolume("apfs", kLocal), false, false, kSecond},
      {"Linux: a volume named devfs", kLinux, MacosVolume("devfs", kLocal), false, false, kSecond},
      {"macOS: local apfs", kMacos, MacosVolume("apfs", kLocal), true, false, 1},
      {"macOS: local hfs", kMacos, MacosVolume("hfs", kLocal), true, false, kSecond},
      {"macOS: apfs ignoring ownership", kMacos, MacosVolume("apfs", kLocal | kIgnoring), false, false, 1},
      {"macOS: hfs ignoring ownership", kMacos, MacosVolume("hfs", kLocal | kIgnoring), false, false, kSecond},
      {"macOS: apfs not local", kMacos, MacosVolume("apfs", 0), false, false, 1},
      {"macOS: hfs, other flags only", kMacos, MacosVolume("hfs", ~(kLocal | kIgnoring)), false, false, kSecond},
      {"macOS: devfs", kMacos, MacosVolume("devfs", kLocal), false, true, kSecond},
      {"macOS: msdos", kMacos, MacosVolume("msdos", kLocal), false, false, kSecond},
      {"macOS: smbfs", kMacos, MacosVolume("smbfs", 0), false, false, kSecond},
      {"macOS: a name that begins as apfs", kMacos, MacosVolume("apfsx", kLocal), false, false, kSecond},
      {"macOS: a name that apfs begins with", kMacos, MacosVolume("apf", kLocal), false, false, kSecond},
      {"macOS: hfs in capitals", kMacos, MacosVolume("HFS", kLocal), false, false, kSecond},
      {"macOS: fdesc, the vnode tag", kMacos, MacosVolume("fdesc", kLocal), false, false, kSecond},
      {"macOS: no name", kMacos, MacosVolume("", kLocal), false, false, kSecond},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepsOwners(c.system, c.volume), c.keeps_owners) << c.what;
    EXPECT_EQ(HoldsDescriptorNodes(c.system, c.volume), c.descriptor_nodes) << c.what;
    EXPECT_EQ(ChangeTimeGranularity(c.system, c.volume), c.granularity) << c.what;
  }

  // Linux's watch is queued under the directory's lock, macOS's after it;
  // only macOS lets an entry's own list grant its removal.
  EXPECT_TRUE(LinkWatchOrdered(kLinux));
  EXPECT_FALSE(LinkWatchOrdered(kMacos));
  EXPECT_FALSE(EntriesGrantTheirRemoval(kLinux));
  EXPECT_TRUE(EntriesGrantTheirRemoval(kMacos));
  // A microsecond still tells two calls apart; anything coarser may not.
  EXPECT_TRUE(ChangeTimesShowEachCall(1));
  EXPECT_TRUE(ChangeTimesShowEachCall(1000));
  EXPECT_FALSE(ChangeTimesShowEachCall(1001));
  EXPECT_FALSE(ChangeTimesShowEachCall(kSecond));
}

// Which entries are handed over only when the account owns them already,
// and which need the sole-name check before they are handed to it.
TEST(TrustRules, EntriesHandedOverOnlyIfOwned) {
  enum Kind { kFile, kDir, kDevice, kUnopenable };
  const struct {
    const char* what;
    Kind kind;
    uint32_t uid;
    bool in_linked;
    bool only_if_owned, sole_name_check;
  } cases[] = {
      {"root's file", kFile, 0, false, false, true},
      {"the account's file", kFile, 501, false, false, false},
      {"a third account's file", kFile, 502, false, false, true},
      {"root's directory", kDir, 0, false, false, false},
      {"root's device", kDevice, 0, false, true, false},
      {"the account's device", kDevice, 501, false, true, false},
      {"root's socket that cannot be opened", kUnopenable, 0, false, true, false},
      {"root's file below a linked directory", kFile, 0, true, true, false},
      {"root's directory below a linked directory", kDir, 0, true, true, false},
      {"the account's file below a linked directory", kFile, 501, true, true, false},
  };
  for (const auto& c : cases) {
    platform::FileInfo info;
    info.IsDir = c.kind == kDir;
    info.IsDevice = c.kind == kDevice;
    info.Unopenable = c.kind == kUnopenable;
    info.Uid = c.uid;
    EXPECT_EQ(HandedOverOnlyIfOwned(info, c.in_linked), c.only_if_owned) << c.what;
    EXPECT_EQ(NeedsSoleNameCheck(info, 501, c.in_linked), c.sole_name_check) << c.what;
  }
  // Nobody owns everything already: -1 checks every file.
  platform::FileInfo accounts;
  accounts.Uid = 501;
  EXPECT_TRUE(NeedsSoleNameCheck(accounts, -1, false));
  EXPECT_FALSE(HasSecondName(1));
  EXPECT_TRUE(HasSecondName(2));
}

// What a followed link binds the later ".." steps to: nothing when root
// alone could have set it; otherwise its target's owner's directories, or
// levels this run made.
TEST(TrustRules, DotDotAfterALink) {
  const struct {
    const char* what;
    uint32_t link, holder, holder_mode, target;
    bool bound;
  } cases[] = {
      {"root's link where only root writes", 0, 0, 0755, 501, false},
      {"the account's link", 501, 501, 0755, 501, true},
      {"root's link in the account's directory", 0, 501, 0755, 501, true},
      {"root's link where a group writes", 0, 0, 0775, 0, true},
      {"root's link where everyone writes", 0, 0, 01777, 0, true},
  };
  for (const auto& c : cases) {
    const LinkScene w = LinkIn(c.link, c.holder, c.holder_mode, c.target);
    const DotDotBinding b = BindingOfLink(w.link, WhoMayWrite(w.holder, {}), w.target);
    EXPECT_EQ(b.Bound, c.bound) << c.what;
    platform::FileInfo owners, roots, others;
    owners.Uid = c.target;
    roots.Uid = c.target == 0 ? 501 : 0;
    others.Uid = 777;
    EXPECT_TRUE(DotDotKeepsBinding(b, owners, false)) << c.what;
    EXPECT_EQ(DotDotKeepsBinding(b, roots, false), !c.bound) << c.what;
    EXPECT_EQ(DotDotKeepsBinding(b, others, false), !c.bound) << c.what;
    EXPECT_TRUE(DotDotKeepsBinding(b, others, true)) << c.what;  // made by this run
  }
  EXPECT_TRUE(DotDotKeepsBinding(DotDotBinding(), platform::FileInfo(), false));
}

// A ".." that leaves a level others could have put where the path met it
// is trusted only back in a directory of theirs, or from a level this run
// made; a level nobody checked could be anyone's.
TEST(TrustRules, DotDotFromALevelOthersCouldHavePlaced) {
  const struct {
    const char* what;
    uint32_t parent, parent_mode;  // the directory holding the level left
    bool known;                    // who could have put it there is known
    uint32_t reached;              // the owner of the directory returned to
    bool made, trusted, binds;
  } cases[] = {
      {"root's parent only root writes", 0, 0755, true, 0, false, true, false},
      {"root's parent only root writes, back in the account's", 0, 0755, true, 501, false, true, false},
      {"the account's parent, back in its own", 501, 0755, true, 501, false, true, true},
      {"the account's parent, back in root's", 501, 0755, true, 0, false, false, false},
      {"a sticky parent everyone writes", 0, 01777, true, 0, false, false, false},
      {"a parent a group writes", 0, 0775, true, 501, false, false, false},
      {"a sticky parent everyone writes, a level this run made", 0, 01777, true, 0, true, true, false},
      {"a level nobody checked", 0, 0755, false, 0, false, false, false},
      {"a level nobody checked that this run made", 0, 0755, false, 0, true, true, false},
  };
  for (const auto& c : cases) {
    platform::FileInfo parent, reached;
    parent.IsDir = reached.IsDir = true;
    parent.Uid = c.parent;
    parent.Mode = c.parent_mode;
    reached.Uid = c.reached;
    Writers placers = WhoMayMove(WhoMayWrite(parent, {}), {});
    if (!c.known) placers.Everyone = true;
    const DotDotVerdict v = DotDotFromPlacedLevel(placers, reached, c.made);
    EXPECT_EQ(v.Trusted, c.trusted) << c.what;
    EXPECT_EQ(v.Binds.Bound, c.binds) << c.what;
    if (c.binds) {
      EXPECT_EQ(v.Binds.Uid, c.reached) << c.what;
    }
  }
}

// Where only root may write: by the mode, the access list and the volume;
// again at the second look, with the same change time; and which entries
// nobody but root may take out of such a directory.
TEST(TrustRules, WhereOnlyRootMayWrite) {
  using platform::AccessEntry;
  const VolumeFacts ext4 = LinuxVolume(0xEF53), fuse = LinuxVolume(0x65735546);
  const VolumeFacts apfs = MacosVolume("apfs", platform::kMacosMountLocal);
  const AccessEntries lets_add = {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kAddFile}};
  const AccessEntries denies = {{AccessEntry::kUser, 501, platform::kDenyEntry, platform::kAddFile}};
  const AccessEntries lets_delete = {{AccessEntry::kUser, 501, platform::kAllowEntry, platform::kDelete}};
  const struct {
    const char* what;
    SystemConstants system;
    uint32_t uid, mode;
    bool is_dir;
    VolumeFacts volume;
    AccessEntries acl;
    bool by_mode, alone;
  } cases[] = {
      {"root's 0755 on ext4", kLinux, 0, 0755, true, ext4, {}, true, true},
      {"root's 0755 on fuse", kLinux, 0, 0755, true, fuse, {}, true, false},
      {"root's 0775", kLinux, 0, 0775, true, ext4, {}, false, false},
      {"root's 0757", kLinux, 0, 0757, true, ext4, {}, false, false},
      {"root's sticky 01755", kLinux, 0, 01755, true, ext4, {}, true, true},
      {"the account's 0755", kLinux, 501, 0755, true, ext4, {}, false, false},
      {"not a directory", kLinux, 0, 0755, false, ext4, {}, false, false},
      {"macOS: root's 0755 on apfs", kMacos, 0, 0755, true, apfs, {}, true, true},
      {"macOS: its list lets the account add", kMacos, 0, 0755, true, apfs, lets_add, true, false},
      {"macOS: its list denies the account", kMacos, 0, 0755, true, apfs, denies, true, true},
      {"macOS: on ext4's number", kMacos, 0, 0755, true, ext4, {}, true, false},
  };
  for (const auto& c : cases) {
    platform::FileInfo dir;
    dir.IsDir = c.is_dir;
    dir.Uid = c.uid;
    dir.Mode = c.mode;
    dir.Changed = 7;
    EXPECT_EQ(RootAloneByMode(dir), c.by_mode) << c.what;
    EXPECT_EQ(RootAloneDirectory(c.system, dir, c.volume, c.acl), c.alone) << c.what;
    // The second look: the first found it so, and nothing changed its time.
    const RootAloneLook look{c.alone, 7};
    EXPECT_EQ(StillRootAlone(c.system, look, dir, c.volume, c.acl), c.alone) << c.what;
    platform::FileInfo stamped = dir;
    stamped.Changed = 8;
    EXPECT_FALSE(StillRootAlone(c.system, look, stamped, c.volume, c.acl)) << c.what;
    EXPECT_FALSE(StillRootAlone(c.system, RootAloneLook{false, 7}, dir, c.volume, c.acl)) << c.what;
    // Between the looks the volume's owner mounted it again ignoring
    // owners (macOS), or it no longer could be asked (Linux): no entry's
    // change time shows it.
    VolumeFacts remounted = c.volume;
    remounted.Flags |= platform::kMacosMountIgnoreOwnership;
    remounted.StackKnown = false;
    EXPECT_FALSE(StillRootAlone(c.system, look, dir, remounted, c.acl)) << c.what;
  }

  const struct {
    const char* what;
    SystemConstants system;
    uint32_t uid;
    bool have_list;
    AccessEntries acl;
    bool needs_list, only_root;
  } entries[] = {
      {"Linux: root's file", kLinux, 0, false, {}, false, true},
      {"Linux: the account's file", kLinux, 501, false, {}, false, true},
      {"Linux: root's file, a delete entry", kLinux, 0, true, lets_delete, false, true},
      {"macOS: root's file", kMacos, 0, true, {}, true, true},
      {"macOS: root's file, its list unread", kMacos, 0, false, {}, true, false},
      {"macOS: root's file, the account may delete it", kMacos, 0, true, lets_delete, true, false},
      {"macOS: another's file", kMacos, 501, false, {}, false, false},
      {"macOS: another's file, its list read and empty", kMacos, 501, true, {}, false, false},
  };
  for (const auto& e : entries) {
    platform::FileInfo file;
    file.Uid = e.uid;
    file.Mode = 0644;
    EXPECT_EQ(RemovalNeedsEntryList(e.system, file), e.needs_list) << e.what;
    EXPECT_EQ(OnlyRootRemoves(e.system, file, e.have_list, e.acl), e.only_root) << e.what;
  }
}

// Whether a volume vouches for the owners read from it: one that keeps
// owners, whose content no account can have written around the kernel,
// and that could be asked.
TEST(TrustRules, WhichVolumesVouch) {
  using platform::BlockDevice;
  using platform::BlockDeviceKind;
  const auto device = [](BlockDeviceKind kind, bool removable = false) {
    BlockDevice d;
    d.Kind = kind;
    d.Removable = removable;
    return d;
  };
  const auto loop = [](bool found, uint32_t uid, uint32_t mode) {
    BlockDevice d;
    d.Kind = BlockDeviceKind::Loop;
    d.BackingFound = found;
    d.BackingUid = uid;
    d.BackingMode = mode;
    return d;
  };
  const auto on = [](std::vector<BlockDevice> stack) {
    VolumeFacts v = LinuxVolume(0xEF53);
    v.Stack = std::move(stack);
    return v;
  };
  const auto with = [](VolumeFacts v, void (*change)(VolumeFacts*)) {
    change(&v);
    return v;
  };
  const auto mounted_by = [](uint32_t owner, uint64_t flags) {
    VolumeFacts v = MacosVolume("apfs", flags);
    v.Owner = owner;
    return v;
  };
  const BlockDevice disk = device(BlockDeviceKind::Other), partition = device(BlockDeviceKind::Other);
  const uint64_t kLocal = platform::kMacosMountLocal, kIgnoring = platform::kMacosMountIgnoreOwnership;
  const struct {
    const char* what;
    SystemConstants system;
    VolumeFacts volume;
    bool vouches;
  } cases[] = {
      {"a partition of a fixed disk", kLinux, on({partition, disk}), true},
      {"device mapper over a fixed disk", kLinux, on({disk, partition, disk}), true},
      {"memory, no device at all", kLinux, on({}), true},
      {"its stack not read to its end", kLinux, with(on({disk}), [](VolumeFacts* v) { v->StackKnown = false; }),
       false},
      {"the record of its mount unread", kLinux,
       with(on({disk}), [](VolumeFacts* v) { v->MountRecordKnown = false; }), false},
      {"udisks mounted it for a user", kLinux, with(on({disk}), [](VolumeFacts* v) { v->UdisksMount = true; }),
       false},
      {"a removable disk", kLinux, on({partition, device(BlockDeviceKind::Other, true)}), false},
      {"an nbd device", kLinux, on({device(BlockDeviceKind::Nbd)}), false},
      {"a ublk device", kLinux, on({device(BlockDeviceKind::Ublk)}), false},
      {"device mapper over nbd", kLinux, on({disk, device(BlockDeviceKind::Nbd)}), false},
      {"a loop of root's 0600 image", kLinux, on({loop(true, 0, 0600), partition, disk}), true},
      {"a loop of root's 0644 image", kLinux, on({loop(true, 0, 0644), disk}), true},
      {"a loop of the account's image", kLinux, on({loop(true, 65534, 0600), disk}), false},
      {"a loop of root's image its group may write", kLinux, on({loop(true, 0, 0660), disk}), false},
      {"a loop of root's image anyone may write", kLinux, on({loop(true, 0, 0602), disk}), false},
      {"a loop whose backing file was not found", kLinux, on({loop(false, 0, 0600), disk}), false},
      {"a loop of root's image on a removable disk", kLinux,
       on({loop(true, 0, 0600), device(BlockDeviceKind::Other, true)}), false},
      {"a loop on a loop of the account's image", kLinux, on({loop(true, 0, 0600), loop(true, 501, 0600)}), false},
      {"a loop of root's image on fuse", kLinux,
       with(on({loop(true, 0, 0600)}), [](VolumeFacts* v) { v->Magic = 0x65735546; }), false},
      {"macOS: root mounted it", kMacos, mounted_by(0, kLocal), true},
      {"macOS: the account mounted it, owners kept", kMacos, mounted_by(501, kLocal), false},
      {"macOS: root mounted it ignoring owners", kMacos, mounted_by(0, kLocal | kIgnoring), false},
      {"macOS: root mounted it from a server", kMacos, mounted_by(0, 0), false},
      // macOS's facts carry no Linux stack: none is asked for there.
      {"macOS: no Linux facts at all", kMacos,
       with(mounted_by(0, kLocal), [](VolumeFacts* v) { v->StackKnown = false; }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VolumeVouches(c.system, c.volume), c.vouches) << c.what;
    // Root's 0755 directory there is root's alone just where it vouches.
    platform::FileInfo dir;
    dir.IsDir = true;
    dir.Mode = 0755;
    EXPECT_EQ(RootAloneDirectory(c.system, dir, c.volume, {}), c.vouches) << c.what;
  }
}
