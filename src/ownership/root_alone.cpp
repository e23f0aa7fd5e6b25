/*
 * Judges from owner, mode and access list whether root alone controls a directory or an entry,
 * running the checks that need no call first and answering false at the first that fails.
 */
#include "ownership/root_alone.h"

#include <vector>

#include "ownership/dir_writers.h"

namespace {

bool OnlyRootWritesItsList(platform::FileSystem& fs, int fd, const platform::FileInfo& dir) {
  std::vector<platform::AccessEntry> acl;
  return fs.AccessList(fd, &acl) == 0 && RootAlone(WhoMayWrite(dir, acl));
}

}  // namespace

bool RootAloneDirectory(platform::FileSystem& fs, int fd, const platform::FileInfo& dir) {
  // The mode alone tells most directories apart without a call.
  if (!dir.IsDir || !RootAlone(WhoMayWrite(dir, {}))) return false;
  bool enforced = false;
  // The list is read last, so a volume that enforces nothing costs one call.
  return fs.EnforcesOwnership(fd, &enforced) == 0 && enforced && OnlyRootWritesItsList(fs, fd, dir);
}

bool StillRootAlone(platform::FileSystem& fs, int fd, const RootAloneLook& look) {
  platform::FileInfo now;
  // A look already false stays false without a call. A differing change time ends the test before
  // the list is read.
  return look.Alone && fs.Fstat(fd, &now) == 0 && now.IsDir && now.Changed == look.Changed &&
         RootAlone(WhoMayWrite(now, {})) && OnlyRootWritesItsList(fs, fd, now);
}

bool OnlyRootRemoves(platform::FileSystem& fs, int fd, const platform::FileInfo& entry) {
  if (!fs.EntriesGrantTheirRemoval()) return true;
  // An entry of uid 501, or one with no open descriptor to read a list through, is refused without
  // a call.
  if (entry.Uid != 0 || fd < 0) return false;
  std::vector<platform::AccessEntry> acl;
  return fs.AccessList(fd, &acl) == 0 && RootAlone(WhoMayRemoveEntry(entry, acl));
}
