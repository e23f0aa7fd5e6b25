// Reading the Linux mount table of a process (/proc/PID/mountinfo).
//
// One line per mount, in the kernel's order:
//   ID PARENT MAJOR:MINOR ROOT MOUNTPOINT MOUNT_OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER_OPTIONS
// Fields are separated by single spaces; the kernel writes space, tab, line
// feed and backslash inside a field as \040, \011, \012 and \134.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/mounts.h"

namespace platform {

// `field` with every backslash followed by three octal digits replaced by
// that byte; any other backslash stays as it is.
std::string DecodeMountField(std::string_view field);

// "ro" when either the mount or its file system is read-only, else "rw";
// then ",sync", ",noexec", ",nosuid", ",noatime", ",nodev" for each that is
// set, in that order. sync is a file-system flag and shows among the super
// options; the other four are mount flags.
std::string MountinfoOptionsText(std::string_view mount_options, std::string_view super_options);

// One entry per well-formed line, in order: Device is the source, Fstype the
// type, Mountpoint the mount point, all decoded. A line without the " - "
// separator after the six fixed fields is skipped.
std::vector<PartitionEntry> ParseMountinfo(std::string_view text);

}  // namespace platform
