#include "ownership/root_alone.h"

bool LookAtRootAlone(platform::FileSystem& fs, int fd, const platform::FileInfo& dir, const AccessEntries* acl) {
  // The mode alone tells most directories apart without a call.
  if (!RootAloneByMode(dir)) return false;
  const platform::SystemConstants system = fs.constants();
  platform::VolumeFacts volume;
  if (fs.Volume(fd, &volume) != 0 || !VolumeVouches(system, volume)) return false;
  if (acl != nullptr) return RootAloneDirectory(system, dir, volume, *acl);
  AccessEntries read;
  return fs.AccessList(fd, &read) == 0 && RootAloneDirectory(system, dir, volume, read);
}

bool LookAgainAtRootAlone(platform::FileSystem& fs, int fd, const RootAloneLook& look) {
  if (!look.Alone) return false;
  const platform::SystemConstants system = fs.constants();
  platform::FileInfo now;
  platform::VolumeFacts volume;
  // The volume is asked again: its owner may have mounted it again
  // ignoring owners, which changes no entry's change time. Status and list
  // at one instant, in one call where the system has one.
  AccessEntries acl;
  return fs.StatusAndAccessList(fd, &now, &acl) == 0 && fs.Volume(fd, &volume) == 0 &&
         StillRootAlone(system, look, now, volume, acl);
}

bool AskOnlyRootRemoves(platform::FileSystem& fs, int fd, const platform::FileInfo& entry, const AccessEntries* acl) {
  const platform::SystemConstants system = fs.constants();
  const bool needed = fd >= 0 && RemovalNeedsEntryList(system, entry);
  if (needed && acl != nullptr) return OnlyRootRemoves(system, entry, true, *acl);
  AccessEntries read;
  const bool have_list = needed && fs.AccessList(fd, &read) == 0;
  return OnlyRootRemoves(system, entry, have_list, read);
}

bool AskVolumeVouches(platform::FileSystem& fs, int fd) {
  platform::VolumeFacts volume;
  return fd >= 0 && fs.Volume(fd, &volume) == 0 && VolumeVouches(fs.constants(), volume);
}
