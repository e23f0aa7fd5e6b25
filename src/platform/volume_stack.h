// Linux: what backs the volume of an open descriptor, read from sysfs, the
// loop devices, the process's mount table and util-linux's record of the
// mounts it made. The Linux layer reports it among a volume's facts, and
// the layer that stands in for macOS on Linux (macos_on_linux.h) puts it in
// macOS's terms; neither decides anything by it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace platform {

// One mount of /proc/self/mountinfo: its id, the root of its file system
// it shows, where it is mounted, and its source, decoded.
struct MountRecord {
  bool Found = false;
  uint64_t Id = 0;
  std::string Root;
  std::string Mountpoint;
  std::string Source;
};

// The line of `mountinfo` for the mount `id`.
MountRecord FindMount(std::string_view mountinfo, uint64_t id);

// Whether the util-linux record `utab` says that udisks made the mount
// `mount` for a user (uhelper=udisks2 among its ATTRS): a line is this
// mount's by its ID where it has one, else by its TARGET and ROOT.
bool UtabSaysUdisks(std::string_view utab, const MountRecord& mount);

// Fills the Linux facts of VolumeFacts (Stack, StackKnown,
// MountRecordKnown, UdisksMount) for the volume holding the entry open at
// `fd`; what cannot be read leaves its Known false. Answers 0, or the error
// number of the examination of `fd` itself.
int ReadVolumeStack(int fd, VolumeFacts* facts);

}  // namespace platform
