/*
 * Checks the sets of writers built from owner, mode and access list, and the verdicts
 * OthersMayWrite and RootAlone draw from them. The two table tests fill a FileInfo for each case,
 * compute the set and compare its three parts before the verdict. The test between them starts
 * from a hand-made set, to show what an entry's own list adds to its directory's writers.
 */
#include "ownership/dir_writers.h"

#include <gtest/gtest.h>

#include <vector>

// Each case varies one source of writers against a plain 0755 or 0700 directory. Mode 0757 shows
// that the group and others bits are read apart: 0757 & 020 is 0, so no group is added, while 0757
// & 002 is set and makes it everyone.
TEST(WhoMayWrite, OwnerGroupOthersAndAccessLists) {
  using platform::AccessEntry;
  const struct {
    const char* what;
    uint32_t uid, gid, mode;
    std::vector<AccessEntry> acl;
    std::vector<uint32_t> users, groups;
    bool everyone;
    // The owner itself does not make its directory shared: 501 alone in the users gives false for
    // uid 501, and 502 beside it gives true.
    bool shared;  // for its owner
  } cases[] = {
      {"the owner's", 501, 20, 0755, {}, {501}, {}, false, false},
      {"root's", 0, 0, 0755, {}, {}, {}, false, false},
      {"private mode, and yet its list lets 502 add", 501, 20, 0700,
       {{AccessEntry::kUser, 502, true, platform::kAddFile}}, {501, 502}, {}, false, true},
      {"the group may write", 0, 50, 02775, {}, {}, {50}, false, true},
      {"the group and others may write", 0, 0, 01777, {}, {}, {0}, true, true},
      {"others may write, group not", 0, 0, 0757, {}, {}, {}, true, true},
      {"set-id and sticky bits alone open nothing", 501, 20, 07755, {}, {501}, {}, false, false},
      {"a group's entry", 0, 0, 0755, {{AccessEntry::kGroup, 12, true, platform::kDeleteChild}}, {}, {12}, false,
       true},
      {"a deny entry adds nobody", 0, 0, 0755, {{AccessEntry::kUser, 502, false, platform::kAddFile}}, {}, {}, false,
       false},
      {"an entry that only lets read adds nobody", 0, 0, 0755, {{AccessEntry::kUser, 502, true, 0}}, {}, {}, false,
       false},
      {"an entry for root adds nobody", 501, 20, 0755, {{AccessEntry::kUser, 0, true, platform::kAddFile}}, {501}, {},
       false, false},
      {"an unknown principal is anyone", 0, 0, 0755, {{AccessEntry::kUnknown, 0, true, platform::kTakeOwnership}},
       {}, {}, true, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo dir;
    dir.IsDir = true;
    dir.Uid = c.uid;
    dir.Gid = c.gid;
    dir.Mode = c.mode;
    const Writers w = WhoMayWrite(dir, c.acl);
    // Compares order too: the directory's owner comes first, then the list's users in the order of
    // their entries.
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
  // The right to add files, in the entry's own list, does not let 502 take the entry away, so the
  // set stays as the directory's.
  const Writers same = WhoMayMove(dir, {{AccessEntry::kUser, 502, true, platform::kAddFile}});
  EXPECT_EQ(same.Users, std::vector<uint32_t>{501});
  const Writers more = WhoMayMove(dir, {{AccessEntry::kUser, 502, true, platform::kDelete},
                                        {AccessEntry::kGroup, 20, true, platform::kDelete}});
  // 501 comes from the directory and 502 from the entry's list, since the entry's grants are added
  // to the directory's writers and replace none of them.
  EXPECT_EQ(more.Users, (std::vector<uint32_t>{501, 502}));
  EXPECT_EQ(more.Groups, std::vector<uint32_t>{20});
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
    // True only when users and groups are empty and everyone is false, as root is never listed
    // among the users.
    bool root_alone;
  } cases[] = {
      {"root's, no list", 0, {}, {}, {}, false, true},
      {"another account's", 4242, {}, {4242}, {}, false, false},
      {"its list lets a user delete it", 0, {{AccessEntry::kUser, 501, true, platform::kDelete}}, {501}, {}, false,
       false},
      {"its list lets a group change the list", 0, {{AccessEntry::kGroup, 20, true, platform::kWriteSecurity}}, {},
       {20}, false, false},
      {"its list lets someone take it", 0, {{AccessEntry::kUnknown, 0, true, platform::kTakeOwnership}}, {}, {},
       true, false},
      {"its list only denies", 0, {{AccessEntry::kUser, 501, false, platform::kDelete}}, {}, {}, false, true},
      {"its list lets root delete it", 0, {{AccessEntry::kUser, 0, true, platform::kDelete}}, {}, {}, false, true},
      // The rights of a directory's list mean nothing for a file's removal.
      {"its list grants a directory's rights", 0,
       {{AccessEntry::kUser, 501, true, platform::kAddFile | platform::kAddSubdirectory | platform::kDeleteChild}},
       {}, {}, false, true},
  };
  for (const auto& c : cases) {
    platform::FileInfo file;
    file.Uid = c.uid;
    // The mode plays no part in the result: removal depends on the owner and the list, so the
    // group and others bits are not consulted.
    file.Mode = 0644;
    const Writers w = WhoMayRemoveEntry(file, c.acl);
    EXPECT_EQ(w.Users, c.users) << c.what;
    EXPECT_EQ(w.Groups, c.groups) << c.what;
    EXPECT_EQ(w.Everyone, c.everyone) << c.what;
    EXPECT_EQ(RootAlone(w), c.root_alone) << c.what;
  }
}
