#include "ownership/root_alone.h"

bool LookAtRootAlone(platform::FileSystem& fs, int fd, const platform::FileInfo& dir) {
  // The mode alone tells most directories apart without a call.
  if (!RootAloneByMode(dir)) return false;
  const platform::SystemConstants system = fs.constants();
  platform::VolumeFacts volume;
  if (fs.Volume(fd, &volume) != 0 || !VolumeVouches(system, volume)) return false;
  AccessEntries acl;
  return fs.AccessList(fd, &acl) == 0 && RootAloneDirectory(system, dir, volume, acl);
}

bool LookAgainAtRootAlone(platform::FileSystem& fs, int fd, const RootAloneLook& look) {
  if (!look.Alone) return false;
  const platform::SystemConstants system = fs.constants();
  platform::FileInfo now;
  platform::VolumeFacts volume;
  // The volume is asked again: its owner may have mounted it again
  // ignoring owners, which changes no entry's change time.
  if (fs.Fstat(fd, &now) != 0 || fs.Volume(fd, &volume) != 0) return false;
  AccessEntries acl;
  return fs.AccessList(fd, &acl) == 0 && StillRootAlone(system, look, now, volume, acl);
}

bool AskOnlyRootRemoves(platform::FileSystem& fs, int fd, const platform::FileInfo& entry) {
  const platform::SystemConstants system = fs.constants();
  AccessEntries acl;
  const bool have_list = fd >= 0 && RemovalNeedsEntryList(system, entry) && fs.AccessList(fd, &acl) == 0;
  return OnlyRootRemoves(system, entry, have_list, acl);
}

bool AskVolumeVouches(platform::FileSystem& fs, int fd) {
  platform::VolumeFacts volume;
  return fd >= 0 && fs.Volume(fd, &volume) == 0 && VolumeVouches(fs.constants(), volume);
}
