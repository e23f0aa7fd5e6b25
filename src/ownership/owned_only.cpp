/*
 * Judges entries by their examined flags, and directories by their count of names.
 */
#include "ownership/owned_only.h"


bool HandedOverOnlyIfOwned(const platform::FileInfo& info, bool in_linked_directory) {
  return info.IsDevice || info.Unopenable || in_linked_directory;
}

int HasSecondName(platform::FileSystem& fs, int fd, bool* linked) {
  uint64_t names = 1;
  // On an error `linked` is false, so the answer must be checked first.
  int err = fs.DirectoryNames(fd, &names);
  *linked = err == 0 && names > 1;
  return err;
}
