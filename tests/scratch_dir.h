// The one scratch directory of the tests: made fresh under /tmp for a test,
// removed afterwards with everything in it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "process.h"

// A fresh directory under /tmp that anybody may search, removed afterwards
// with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char buf[] = "/tmp/fsops-test-XXXXXX";
    if (mkdtemp(buf) != nullptr) {
      path_ = buf;
      chmod(buf, 0755);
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

