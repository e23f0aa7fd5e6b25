// The one scratch directory of the tests: made fresh for a test, removed
// afterwards with everything in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "process.h"

// Where scratch directories are made: on a chain of directories nobody but
// the tests' own account may write, as a real home lies, since a link below
// a directory others may write (as /tmp) is never trusted. For root, a
// directory of its own under /run; for anyone else, the runtime directory
// or the home the account has to itself; /tmp when neither will do.
inline std::string ScratchBase() {
  const auto ours = [](const std::string& dir) {
    struct stat st;
    return !dir.empty() && dir[0] == '/' && lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 022) == 0;
  };
  if (geteuid() == 0) {
    const std::string base = "/run/fsops-tests";
    mkdir(base.c_str(), 0755);
    if (ours("/run") && ours(base)) return base;
  } else {
    for (const char* var : {"XDG_RUNTIME_DIR", "HOME"}) {
      const char* dir = getenv(var);
      if (dir != nullptr && ours(dir)) return dir;
    }
  }
  return "/tmp";
}

// A fresh directory that anybody may search, removed afterwards with
// everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string name = ScratchBase() + "/fsops-test-XXXXXX";
    if (mkdtemp(&name[0]) != nullptr) {
      path_ = name;
      chmod(path_.c_str(), 0755);
    }
  }
  ~ScratchDir() {
    if (!path_.empty()) RunProgram({"/bin/rm", "-rf", path_});
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
