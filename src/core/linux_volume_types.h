// Linux's file-system types as statfs names them (f_type, the magic number
// of each kind of file system), and the one list of those whose kernel
// checks every change of a name and counts links itself. Facts, written
// once: the rule book decides over them on Linux (KeepsOwners,
// HoldsDescriptorNodes), and the macOS-rules build translates them into
// the macOS volumes they stand in for (platform/macos_on_linux.h).
#pragma once

#include <cstdint>

constexpr uint64_t kLinuxExt = 0xEF53;  // ext2, ext3, ext4
constexpr uint64_t kLinuxXfs = 0x58465342;
constexpr uint64_t kLinuxBtrfs = 0x9123683E;
constexpr uint64_t kLinuxTmpfs = 0x01021994;  // devtmpfs too
constexpr uint64_t kLinuxF2fs = 0xF2F52010;
constexpr uint64_t kLinuxRamfs = 0x858458f6;
constexpr uint64_t kLinuxOverlay = 0x794c7630;
constexpr uint64_t kLinuxProc = 0x9fa0;  // holds the kernel's handles on descriptors (/proc/self/fd, /dev/fd)

// The types whose kernel checks every change of a name and counts links
// itself: ext2/3/4, XFS, Btrfs, tmpfs, F2FS. Not FUSE or a network file
// system, whose server decides, nor overlay, whose counts are its layers',
// nor ramfs, which would qualify but is what the tests use for a volume
// that takes the full form.
constexpr uint64_t kLinuxTypesKeepingOwners[] = {kLinuxExt, kLinuxXfs, kLinuxBtrfs, kLinuxTmpfs, kLinuxF2fs};
