// Linux file-system types (statfs f_type) that enforce ownership: the
// kernel checks every change of a name against the directory's mode and
// access list, and counts links itself. Not FUSE or a network file system,
// whose server decides, nor overlay or ramfs (docs/security.md). Shared by
// the Linux layer and the macOS-rules shim, so both answer alike.
#pragma once

inline bool LinuxTypeEnforcesOwnership(long type) {
  const long kinds[] = {
      0xEF53,                         // ext2, ext3, ext4
      0x58465342,                     // xfs
      static_cast<long>(0x9123683E),  // btrfs
      0x01021994,                     // tmpfs
      static_cast<long>(0xF2F52010),  // f2fs
  };
  for (long k : kinds) {
    if (type == k) return true;
  }
  return false;
}
