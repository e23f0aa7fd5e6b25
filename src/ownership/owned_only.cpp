#include "ownership/owned_only.h"

#include "platform/interrupted.h"

bool handedOverOnlyIfOwned(const platform::FileInfo& info, bool inLinkedDirectory) {
  return info.IsDevice || info.Unopenable || inLinkedDirectory;
}

int hasSecondName(platform::FileSystem& fs, int fd, bool* linked) {
  uint64_t names = 1;
  int err = platform::RepeatIfInterruptedError([&] { return fs.DirectoryNames(fd, &names); });
  *linked = err == 0 && names > 1;
  return err;
}
